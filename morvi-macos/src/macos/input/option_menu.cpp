// The menu path of picking a pop-up button's option, and closing a menu a failure left open.
#include <fmt/format.h>

#include <algorithm>
#include <chrono>
#include <string>
#include <utility>

#include "macos/ax/windows.h"
#include "macos/input/option_pick.h"
#include "macos/input/post.h"
#include "macos/input/records.h"
#include "macos/skylight.h"
#include "macos/trace.h"
#include "platform/events.h"
#include "platform/files.h"
#include "platform/workspace.h"

namespace macos::input::popup {

namespace ev = platform::events;
namespace clock = platform::clock;
using namespace std::chrono_literals;

namespace {

constexpr clock::Duration MENU_OPEN_WAIT = 250ms;
constexpr clock::Duration MENU_CLOSE_WAIT = 600ms;
constexpr clock::Duration VALUE_NOTE_WAIT = 250ms;
constexpr clock::Duration LATE_OPEN_WAIT = 250ms;
constexpr clock::Duration CLOSE_WAIT = 600ms;
constexpr clock::Duration WAIT_SLICE = 10ms;
// Registering the pick's notifications, at most 100 ms a message.
constexpr clock::Duration NOTES_SETUP = 500ms;
constexpr std::uint16_t KEY_ESCAPE = 53;

constexpr const char* PERSON_PRESSED =
    "The person pressed a key or a mouse button while the pop-up menu was open, and the open menu received it";

long long ms(clock::Duration d) { return std::chrono::duration_cast<std::chrono::milliseconds>(d).count(); }

Result<std::string> value_of(const ax::Live& button) {
  auto value = button.string("AXValue");
  if (!value) return std::unexpected(std::move(value.error()));
  return value->value_or("");
}

bool menu_still_shown(const Pick& pick) {
  auto stack = windows::stack();
  if (!stack) return true;
  for (auto number : menu_windows(*stack, pick.pid))
    if (std::ranges::find(pick.pre_press_menus, number) == pick.pre_press_menus.end()) return true;
  return false;
}

// Waits, without checks, until "AXMenuClosed" was seen or the time is up.
bool close_wait(ax::Notifications& observer) {
  const auto deadline = clock::now() + CLOSE_WAIT;
  while (!observer.seen("AXMenuClosed")) {
    const auto now = clock::now();
    if (now >= deadline) break;
    observer.next(deadline - now);
  }
  return observer.seen("AXMenuClosed");
}

// One Escape key event straight to the pid, outside the batch's own posting.
bool post_escape(pid_t pid, bool down) {
  auto event = key_event(false, KEY_ESCAPE, down, 0);
  if (!event) return false;
  POSTED.fetch_add(1);
  ev::set_integer_field(**event, ev::field::SOURCE_USER_DATA, MARKER);
  ev::set_integer_field(**event, ev::field::TARGET_UNIX_PROCESS_ID, pid);
  return skylight::post_to_pid(pid, **event, true);
}

}  // namespace

std::optional<std::string> shown_value(const ax::Live& button) {
  auto value = value_of(button);
  if (!value) return std::nullopt;
  return std::move(*value);
}

bool gecko(pid_t pid) {
  const auto app = platform::workspace::application(pid);
  if (!app || !app->executable_path || app->executable_path->empty()) return false;
  const auto& path = *app->executable_path;
  const auto slash = path.rfind('/');
  if (slash == std::string::npos) return false;
  return platform::files::regular_file(path.substr(0, slash + 1) + "XUL");
}

Result<bool> await_note(Batch& batch, ax::Notifications& observer, clock::Duration duration,
                        const std::function<bool(std::string_view)>& wanted) {
  const auto deadline = clock::now() + duration;
  for (;;) {
    if (auto r = check(batch); !r) return std::unexpected(std::move(r.error()));
    const auto now = clock::now();
    if (now >= deadline) return false;
    if (auto note = observer.next(std::min(deadline - now, WAIT_SLICE)); note && wanted(note->name)) return true;
  }
}

Result<void> pick_option(Batch& batch, const ax::Live& button, std::string_view text) {
  auto current = value_of(button);
  if (!current) return std::unexpected(std::move(current.error()));
  if (*current == text) return {};
  const auto pid = button.pid();
  if (!pid || *pid <= 0) return fail(error::Code::AccessibilityFailed, "The pop-up button reports no process");
  auto observer = ax::Notifications::create(*pid);
  if (!observer) return std::unexpected(std::move(observer.error()));
  auto app = ax::Live::application(*pid);
  if (!app) return std::unexpected(std::move(app.error()));
  auto app_element = ax::Element::checked(app->ref());
  if (!app_element) return std::unexpected(std::move(app_element.error()));
  Pick pick{*pid, std::move(*observer), {}, {}, false, std::nullopt};

  static constexpr std::string_view APP_NOTES[] = {"AXMenuOpened", "AXMenuClosed", "AXMenuItemSelected",
                                                   "AXValueChanged", "AXSelectedChildrenChanged"};
  static constexpr std::string_view BUTTON_NOTES[] = {"AXValueChanged", "AXMenuItemSelected"};
  const auto setup_end = clock::now() + NOTES_SETUP;
  const auto stopped = [&] { return STOPS.load() != batch.stop_generation; };
  auto on_app = ax::watch_all(pick.observer, *app_element, APP_NOTES, NOTES_SETUP, stopped);
  if (on_app.cut) return check_shared(batch.stop_generation);
  for (auto& [name, e] : on_app.missed) {
    trace::line("set_value: {}", error::to_string(e));
    pick.refused.emplace_back(std::string(name), std::move(e));
  }
  if (auto own = ax::Element::checked(button.ref())) {
    const auto on_button = ax::watch_all(pick.observer, *own, BUTTON_NOTES, setup_end - clock::now(), stopped);
    for (const auto& [name, e] : on_button.missed) trace::line("set_value: {}", error::to_string(e));
  }
  // A stop during the registrations, the last one included, ends the pick before anything is pressed.
  if (auto r = check_shared(batch.stop_generation); !r) return r;
  const auto refusal = [&](std::string_view name) -> std::optional<error::Error> {
    for (const auto& [refused, e] : pick.refused) {
      if (refused != name) continue;
      return error::Error(e.code, fmt::format("The application refused the {} notification the pick waits on: {}", name, e.context));
    }
    return std::nullopt;
  };

  if (gecko(*pid) && frontmost_pid() != *pid) {
    if (!batch.guard.has()) {
      return fail(error::Code::Unsupported,
                  "Firefox opens no menu for a pop-up button in a window that is not frontmost, and computer.screen would "
                  "type the option into the frontmost application; pick it through Firefox's application handle");
    }
    if (auto refused = refusal("AXSelectedChildrenChanged")) return fail(std::move(*refused));
    return type_option(batch, button, pick, *current, text);
  }

  for (const auto& [refused, e] : pick.refused) {
    if (refused != "AXMenuOpened" && refused != "AXMenuClosed") continue;
    return fail(*refusal(refused));
  }
  auto stack = windows::stack();
  if (!stack) return std::unexpected(std::move(stack.error()));
  pick.pre_press_menus = menu_windows(*stack, *pid);

  MENU_EVENT.exchange(0);
  MENU_OPEN.exchange(true);
  auto picked = menu_option(batch, button, text, pick);
  MENU_OPEN.exchange(false);
  if (picked) return {};
  const auto note = close_menu(batch, button, pick);
  auto& e = picked.error();
  if (const auto value = shown_value(button)) {
    e.context = fmt::format("{}; {}, and the pop-up button shows \"{}\"", e.context, note, *value);
  } else {
    e.context = fmt::format("{}; {}", e.context, note);
  }
  return picked;
}

Result<void> menu_option(Batch& batch, const ax::Live& button, std::string_view text, Pick& pick) {
  pick.pressed = true;
  if (auto r = button.perform("AXPress"); !r) return r;
  const auto deadline = clock::now() + MENU_OPEN_WAIT;
  for (;;) {
    if (auto r = check(batch); !r) return r;
    if (MENU_EVENT.load() != 0) return fail(error::Code::Paused, PERSON_PRESSED);
    const auto now = clock::now();
    if (now >= deadline) {
      return fail(error::Code::Unsupported, fmt::format("The pop-up button posted no AXMenuOpened within {} ms of the press; {} is in front",
                                                        ms(MENU_OPEN_WAIT), front_window()));
    }
    if (auto note = pick.observer.next(std::min(deadline - now, WAIT_SLICE)); note && note->name == "AXMenuOpened") {
      pick.menu = ax::Live::of(note->element);
      break;
    }
  }
  auto items = menu_items(*pick.menu);
  if (!items) return std::unexpected(std::move(items.error()));
  auto choices = options(*items);
  if (!choices) return std::unexpected(std::move(choices.error()));
  auto index = exact(*choices, text);
  if (!index) return std::unexpected(std::move(index.error()));
  if (*index >= items->size()) return fail(error::Code::AccessibilityFailed, "The menu item went away");
  if (auto r = check(batch); !r) return r;
  if (MENU_EVENT.load() != 0) return fail(error::Code::Paused, PERSON_PRESSED);
  // The option is picked from here on, whatever cuts the wait for its menu to close.
  batch.wrote = true;
  if (auto r = (*items)[*index].perform("AXPress"); !r) return r;

  auto closed = await_note(batch, pick.observer, MENU_CLOSE_WAIT, [](std::string_view n) { return n == "AXMenuClosed"; });
  if (!closed) return std::unexpected(std::move(closed.error()));
  const auto not_closed = [&] {
    return fail(error::Code::Unsupported,
                fmt::format("The option \"{}\" was pressed, but its menu posted no AXMenuClosed within {} ms; {} is in front", text,
                            ms(MENU_CLOSE_WAIT), front_window()));
  };
  std::optional<std::string> value;
  if (!*closed) {
    auto stack = windows::stack();
    if (!stack) return std::unexpected(std::move(stack.error()));
    for (auto number : menu_windows(*stack, pick.pid))
      if (std::ranges::find(pick.pre_press_menus, number) == pick.pre_press_menus.end()) return not_closed();
    auto now = value_of(button);
    if (!now) return std::unexpected(std::move(now.error()));
    if (*now != text) return not_closed();
    value = std::move(*now);
  } else {
    auto now = value_of(button);
    if (!now) return std::unexpected(std::move(now.error()));
    value = std::move(*now);
  }
  if (*value != text) {
    auto seen = await_note(batch, pick.observer, VALUE_NOTE_WAIT, [](std::string_view n) {
      return n == "AXValueChanged" || n == "AXSelectedChildrenChanged" || n == "AXMenuItemSelected";
    });
    if (!seen) return std::unexpected(std::move(seen.error()));
    if (*seen) {
      auto again = value_of(button);
      if (!again) return std::unexpected(std::move(again.error()));
      value = std::move(*again);
    }
    if (*value != text) {
      return fail(error::Code::Unsupported,
                  fmt::format("The option \"{}\" was pressed and its menu closed, but the pop-up button {}; a pull-down button runs "
                              "the pressed item's action and keeps its own title, so that action has run",
                              text, *seen ? "changed to another value" : "posted no value change"));
    }
  }
  if (MENU_EVENT.load() != 0) {
    return fail(error::Code::Paused, fmt::format("The option \"{}\" was picked, but the person pressed a key or a mouse button while "
                                                 "its menu was closing, and the menu took that input",
                                                 text));
  }
  return {};
}

std::string close_menu(Batch& batch, const ax::Live& button, Pick& pick) {
  (void)batch;
  (void)button;
  auto& observer = pick.observer;
  const auto deadline = clock::now() + LATE_OPEN_WAIT;
  if (!pick.menu && pick.pressed) {
    while (!observer.seen("AXMenuClosed")) {
      const auto now = clock::now();
      if (now >= deadline) break;
      auto note = observer.next(deadline - now);
      if (note && note->name == "AXMenuOpened") {
        pick.menu = ax::Live::of(note->element);
        break;
      }
    }
  }
  bool open = false;
  if (observer.seen("AXMenuClosed")) open = false;
  else if (observer.seen("AXMenuOpened")) open = true;
  else open = menu_still_shown(pick);
  if (!open) return "no menu was left open";

  if (pick.menu) {
    if (pick.menu->perform("AXCancel") && close_wait(observer)) return "the menu was closed";
  }
  // A menu that closed on its own meanwhile (its option was pressed just before a stop) gets no
  // Escape: the key would reach whatever the window shows next, a sheet's Cancel button say.
  if (!menu_still_shown(pick)) return "no menu was left open";
  constexpr const char* MAY_BE_OPEN = "the menu may still be open, so tell the person to press Escape";
  if (!post_escape(pick.pid, true)) return MAY_BE_OPEN;
  if (!post_escape(pick.pid, false)) return MAY_BE_OPEN;
  if (close_wait(observer)) return "the menu was closed with Escape";
  return menu_still_shown(pick) ? MAY_BE_OPEN : "the menu was closed with Escape";
}

}  // namespace macos::input::popup
