// Menu entries, exact choice and type-select prediction.
#include "macos/input/option_lists.h"

#include <fmt/format.h>
#include <fmt/ranges.h>

#include "macos/ax/rules.h"
#include "macos/input/guard.h"

namespace macos::input {

namespace {

bool starts_with_all(const std::vector<std::string>& title, const std::vector<std::string>& prefix) {
  if (prefix.size() > title.size()) return false;
  for (std::size_t i = 0; i < prefix.size(); ++i)
    if (title[i] != prefix[i]) return false;
  return true;
}

}  // namespace

Result<std::vector<ax::Live>> menu_items(const ax::Live& menu) {
  auto count = menu.child_count("AXChildren");
  if (!count) return std::unexpected(std::move(count.error()));
  auto items = menu.children_up_to("AXChildren", MENU_READ_LIMIT);
  if (!items) return std::unexpected(std::move(items.error()));
  if (items->size() != *count) {
    return fail(error::Code::Unsupported,
                fmt::format("The pop-up button's menu lists {} entries, and the helper reads only {}, so it cannot place the option",
                            *count, items->size()));
  }
  return std::move(*items);
}

Result<std::vector<Choice>> options(const std::vector<ax::Live>& items) {
  std::vector<Choice> out;
  out.reserve(items.size());
  for (const auto& item : items) {
    auto title = item.string("AXTitle");
    if (!title) return std::unexpected(std::move(title.error()));
    auto enabled = item.boolean("AXEnabled");
    if (!enabled) return std::unexpected(std::move(enabled.error()));
    out.push_back(Choice{title->value_or(""), enabled->value_or(true)});
  }
  return out;
}

std::vector<std::string> listed(const std::vector<Choice>& choices) {
  std::vector<std::string> out;
  for (const auto& c : choices) {
    if (c.title.empty()) continue;
    out.push_back(c.enabled ? fmt::format("\"{}\"", c.title) : fmt::format("\"{}\" (disabled)", c.title));
  }
  return out;
}

Result<std::size_t> exact(const std::vector<Choice>& choices, std::string_view text) {
  std::vector<std::size_t> matches, enabled;
  for (std::size_t i = 0; i < choices.size(); ++i) {
    if (choices[i].title != text) continue;
    matches.push_back(i);
    if (choices[i].enabled) enabled.push_back(i);
  }
  if (enabled.size() == 1) return enabled.front();
  if (enabled.size() > 1) {
    std::vector<std::size_t> positions;
    for (auto i : enabled) positions.push_back(i + 1);
    return fail(error::Code::AmbiguousTarget,
                fmt::format("The pop-up button lists {} enabled options titled \"{}\" (positions {}), so setValue cannot tell them apart",
                            enabled.size(), text, fmt::join(positions, ", ")));
  }
  if (!matches.empty()) return fail(error::Code::Unsupported, fmt::format("The option \"{}\" is disabled", text));
  return fail(error::Code::Unsupported,
              fmt::format("The pop-up button has no option titled \"{}\"; it lists {}", text, fmt::join(listed(choices), ", ")));
}

std::vector<std::string> lower_characters(std::string_view text) {
  const auto lower = ax::lower_case(text);
  std::vector<std::string> out;
  for (std::size_t i = 0; i < lower.size();) {
    const auto lead = static_cast<unsigned char>(lower[i]);
    const std::size_t n = lead < 0x80 ? 1 : lead < 0xE0 ? 2 : lead < 0xF0 ? 3 : 4;
    out.emplace_back(lower.substr(i, n));
    i += n;
  }
  return out;
}

std::vector<std::size_t> typeahead(const std::vector<Choice>& choices, std::size_t start, std::string_view text) {
  const auto chars = lower_characters(text);
  std::vector<std::vector<std::string>> titles;
  titles.reserve(choices.size());
  for (const auto& c : choices) titles.push_back(lower_characters(c.title));
  std::vector<std::size_t> out;
  std::size_t pos = start;
  const std::size_t count = choices.size();
  for (std::size_t k = 1; k <= chars.size(); ++k) {
    const std::vector<std::string> prefix(chars.begin(), chars.begin() + static_cast<std::ptrdiff_t>(k));
    std::size_t e = k == 1 ? pos + 1 : pos;
    for (std::size_t n = 0; n < count; ++n, ++e) {
      const std::size_t i = e % count;
      if (choices[i].enabled && starts_with_all(titles[i], prefix)) {
        pos = i;
        break;
      }
    }
    out.push_back(pos);
  }
  return out;
}

std::string front_window() {
  const pid_t pid = frontmost_pid();
  const auto name = app_name(pid);
  if (auto app = ax::Live::application(pid)) {
    if (auto window = app->element("AXFocusedWindow"); window && *window) {
      if (auto title = (*window)->string("AXTitle"); title && *title && !(*title)->empty())
        return fmt::format("{}'s window \"{}\"", name, **title);
    }
  }
  return name;
}

std::vector<std::uint32_t> menu_windows(const std::vector<windows::Stacked>& stack, pid_t pid) {
  std::vector<std::uint32_t> out;
  for (const auto& s : stack)
    if (s.layer == MENU_WINDOW_LAYER && s.pid == pid) out.push_back(s.number);
  return out;
}

}  // namespace macos::input
