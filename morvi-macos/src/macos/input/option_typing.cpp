// Type-select of a Gecko pop-up button in a background window: the button takes the focus, keys
// move its selection, and the selection is followed through its hidden menu's notifications.
#include <fmt/format.h>

#include <algorithm>
#include <chrono>
#include <optional>
#include <string>
#include <utility>

#include "macos/ax/rules.h"
#include "macos/input/keys.h"
#include "macos/input/option_pick.h"
#include "macos/input/typing.h"
#include "platform/ax.h"

namespace macos::input::popup {

namespace clock = platform::clock;
using namespace std::chrono_literals;

namespace {

constexpr clock::Duration SELECTION_WAIT = 250ms;
constexpr clock::Duration SELECTION_SLICE = 10ms;
constexpr std::uint16_t KEY_HOME = 115;
constexpr std::uint16_t KEY_END = 119;

std::optional<std::size_t> first_enabled(const std::vector<Choice>& choices) {
  for (std::size_t i = 0; i < choices.size(); ++i)
    if (choices[i].enabled) return i;
  return std::nullopt;
}

std::optional<std::size_t> last_enabled(const std::vector<Choice>& choices) {
  for (std::size_t i = choices.size(); i > 0; --i)
    if (choices[i - 1].enabled) return i - 1;
  return std::nullopt;
}

// Waits for n changes; gecko_failure when fewer came.
Result<void> expect_changes(Batch& batch, ax::Notifications& observer, const ax::Live& button, std::size_t n,
                            std::string_view text) {
  auto changed = selection_changes(batch, observer, button, n);
  if (!changed) return std::unexpected(std::move(changed.error()));
  if (!*changed) return fail(gecko_failure(button, text));
  return {};
}

}  // namespace

error::Error gecko_failure(const ax::Live& button, std::string_view text) {
  const auto value = shown_value(button);
  const auto shown = value ? fmt::format("; the pop-up button shows \"{}\" instead of \"{}\",", *value, text)
                           : fmt::format(" on the way to \"{}\",", text);
  return error::Error(error::Code::Unsupported,
                      fmt::format("Firefox posted no selection change within {} ms{} and {} is in front",
                                  std::chrono::duration_cast<std::chrono::milliseconds>(SELECTION_WAIT).count(), shown,
                                  app_name(frontmost_pid())));
}

Result<std::optional<ax::Live>> selection_changes(Batch& batch, ax::Notifications& observer, const ax::Live& button, std::size_t n) {
  std::optional<ax::Live> last;
  for (std::size_t k = 0; k < n; ++k) {
    const auto deadline = clock::now() + SELECTION_WAIT;
    for (bool counted = false; !counted;) {
      if (auto r = check(batch); !r) return std::unexpected(std::move(r.error()));
      const auto now = clock::now();
      if (now >= deadline) return std::optional<ax::Live>();
      auto note = observer.next(std::min(deadline - now, SELECTION_SLICE));
      if (!note || note->name != "AXSelectedChildrenChanged") continue;
      const auto menu = ax::Live::of(note->element);
      auto role = menu.string("AXRole");
      if (!role) return std::unexpected(std::move(role.error()));
      auto parent = menu.element("AXParent");
      if (!parent) return std::unexpected(std::move(parent.error()));
      if (role->value_or("") != "AXMenu" || !*parent || !platform::ax::equal((*parent)->ref(), button.ref())) continue;
      last = menu;
      counted = true;
    }
  }
  return last;
}

Result<void> walk_to(Batch& batch, const ax::Live& button, ax::Notifications& observer, const std::vector<Choice>& choices,
                     std::size_t from, std::size_t to, std::string_view text) {
  if (from != to) {
    const std::size_t first = first_enabled(choices).value_or(0);
    if (auto r = tap(batch, KEY_HOME); !r) return r;
    std::string c = " ";
    if (!choices[to].title.empty()) {
      // The target's first character as it is written, not lower-cased.
      const auto lead = static_cast<unsigned char>(choices[to].title[0]);
      c = choices[to].title.substr(0, lead < 0x80 ? 1 : lead < 0xE0 ? 2 : lead < 0xF0 ? 3 : 4);
    }
    const auto wanted = lower_characters(c);
    std::size_t presses = 0;
    for (std::size_t k = first + 1; k <= to && k < choices.size(); ++k) {
      if (!choices[k].enabled || choices[k].title.empty()) continue;
      const auto letters = lower_characters(choices[k].title);
      if (!letters.empty() && !wanted.empty() && letters.front() == wanted.front()) ++presses;
    }
    for (std::size_t i = 0; i < presses; ++i)
      if (auto r = type_keys(batch, c); !r) return r;
    const std::size_t expected = presses + (from != first ? 1 : 0);
    if (expected > 0) {
      if (auto r = expect_changes(batch, observer, button, expected, text); !r) return r;
    }
  }
  auto value = button.string("AXValue");
  if (!value) return std::unexpected(std::move(value.error()));
  if (value->value_or("") == text) return {};
  return fail(error::Code::Unsupported,
              fmt::format("The pop-up button shows \"{}\" instead of \"{}\" after the keys Firefox answered", value->value_or(""), text));
}

std::string restore(Batch& batch, const ax::Live& button, ax::Notifications& observer, const std::vector<Choice>& choices,
                    std::size_t from, std::size_t start, const std::string& start_value) {
  if (auto r = walk_to(batch, button, observer, choices, from, start, start_value); !r)
    return fmt::format("putting the pop-up button back to \"{}\" failed: {}", start_value, error::to_string(r.error()));
  return fmt::format("the pop-up button was put back to \"{}\"", start_value);
}

Result<void> type_option(Batch& batch, const ax::Live& button, Pick& pick, const std::string& current, std::string_view text) {
  if (auto r = prepare_keyboard(batch, TargetCheck::SameWindow); !r) return r;
  if (auto r = button.set_bool("AXFocused", true); !r) return r;

  enum class Way { Home, End, Typed };
  Way way = Way::Typed;
  std::optional<ax::Live> menu;
  const auto change = [&]() -> Result<bool> {
    auto changed = selection_changes(batch, pick.observer, button, 1);
    if (!changed) return std::unexpected(std::move(changed.error()));
    if (*changed) menu = std::move(*changed);
    return menu.has_value();
  };
  if (ax::lower_case(current).starts_with(ax::lower_case(text))) {
    if (auto r = tap(batch, KEY_HOME); !r) return r;
    auto moved = change();
    if (!moved) return std::unexpected(std::move(moved.error()));
    if (*moved) {
      way = Way::Home;
    } else {
      if (auto r = tap(batch, KEY_END); !r) return r;
      moved = change();
      if (!moved) return std::unexpected(std::move(moved.error()));
      way = Way::End;
    }
  } else {
    if (auto r = type_keys(batch, text); !r) return r;
    if (auto moved = change(); !moved) return std::unexpected(std::move(moved.error()));
  }
  if (!menu) {
    return fail(error::Code::Unsupported,
                fmt::format("Firefox posted no selection change within {} ms of typing \"{}\", so no enabled option starts with it, and "
                            "nothing was changed",
                            std::chrono::duration_cast<std::chrono::milliseconds>(SELECTION_WAIT).count(), text));
  }
  const auto with_value = [&](error::Error e) {
    if (const auto value = shown_value(button)) e.context = fmt::format("{}; the pop-up button shows \"{}\"", e.context, *value);
    return fail(std::move(e));
  };
  auto items = menu_items(*menu);
  if (!items) return with_value(std::move(items.error()));
  auto listed_choices = options(*items);
  if (!listed_choices) return with_value(std::move(listed_choices.error()));
  const auto& choices = *listed_choices;

  auto start = exact(choices, current);
  if (!start) {
    const auto value = shown_value(button);
    return fail(error::Code::Unsupported,
                fmt::format("The pop-up button's option \"{}\" shares its title with another option or is gone, so the helper cannot "
                            "follow Firefox's position in the list{}; read the tree again and run setValue again, or ask the "
                            "person to pick the option",
                            current, value ? fmt::format(", and the pop-up button shows \"{}\"", *value) : ""));
  }
  std::size_t position = *start;
  switch (way) {
    case Way::Home: position = first_enabled(choices).value_or(0); break;
    case Way::End: position = last_enabled(choices).value_or(0); break;
    case Way::Typed: {
      const auto steps = typeahead(choices, *start, text);
      position = steps.empty() ? *start : steps.back();
      std::size_t changes = 0, before = *start;
      for (auto s : steps) {
        if (s != before) ++changes;
        before = s;
      }
      if (changes > 1) {
        if (auto r = expect_changes(batch, pick.observer, button, changes - 1, text); !r) return r;
      }
      break;
    }
  }
  auto target = exact(choices, text);
  if (!target) {
    const auto note = restore(batch, button, pick.observer, choices, position, *start, current);
    auto e = std::move(target.error());
    e.context = fmt::format("{}; {}", e.context, note);
    return fail(std::move(e));
  }
  return walk_to(batch, button, pick.observer, choices, position, *target, text);
}

}  // namespace macos::input::popup
