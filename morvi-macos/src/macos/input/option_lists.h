// The options of a pop-up button's menu as plain values: reading them, choosing one by title,
// predicting where type-select lands, and naming what is in front for messages.
#pragma once

#include <sys/types.h>

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "error.h"
#include "macos/ax/live.h"
#include "macos/ax/windows.h"

namespace macos::input {

// One entry of a menu, in menu order; separators are entries with an empty title.
struct Choice {
  std::string title;
  bool enabled = true;
  friend bool operator==(const Choice&, const Choice&) = default;
};

// The most menu entries read.
inline constexpr std::size_t MENU_READ_LIMIT = 4096;
// The layer of pop-up menu windows.
inline constexpr std::int64_t MENU_WINDOW_LAYER = 101;

// The menu's children; unsupported when it lists more than can be read.
Result<std::vector<ax::Live>> menu_items(const ax::Live& menu);
// Title and enablement of each item, in order.
Result<std::vector<Choice>> options(const std::vector<ax::Live>& items);
// The one enabled entry titled exactly `text` (byte for byte).
Result<std::size_t> exact(const std::vector<Choice>& choices, std::string_view text);
// The titled entries as the messages list them: "\"A\"", "\"B\" (disabled)".
std::vector<std::string> listed(const std::vector<Choice>& choices);
// Where type-select stands after each character of `text` typed from `start`.
std::vector<std::size_t> typeahead(const std::vector<Choice>& choices, std::size_t start, std::string_view text);
// The characters (code points, UTF-8 each) of the Unicode lower case of the text.
std::vector<std::string> lower_characters(std::string_view text);
// "{app}'s window \"{title}\"" for the front application's focused window, else its name.
std::string front_window();
// The pid's windows at the pop-up menu layer.
std::vector<std::uint32_t> menu_windows(const std::vector<windows::Stacked>& stack, pid_t pid);

}  // namespace macos::input
