#include "macos/input/key_window.h"

namespace macos::input {

Result<void> reach_key_window(Batch&) { return {}; }
bool holds_key(Batch&, const model::Target&, const Result<ax::Keyboard>&) { return false; }
std::optional<std::string> route_keys(Batch&, const model::Target&, const Result<ax::Keyboard>&) { return std::nullopt; }
Result<bool> make_key(Batch&, std::uint32_t, bool, platform::events::Point) { return false; }
std::optional<ax::Notifications> key_window_notes(pid_t) { return std::nullopt; }
Result<bool> noted(Batch&, ax::Notifications&, std::string_view, bool) { return false; }
void note_original_key(Batch&, pid_t) {}
void restore_key(Batch&) {}

}  // namespace macos::input
