// The server's one view of the window server's window list: the normal windows of other
// processes, the front-to-back stack, the frames of all windows, and the checks that a request's
// target is still the window that was observed. Nothing is cached: every operation reads a fresh
// list and drops it before it returns, so every operation may run on any thread.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "error.h"
#include "model/bounds.h"
#include "model/target.h"
#include "platform/process.h"

namespace macos::windows {

// One entry of the window list: a dictionary keyed by the platform's names
// (platform::window_server::key), whose values may be missing or of any kind.
using Entry = nlohmann::json;

// A normal on-screen window of another process.
struct WindowInfo {
  std::optional<std::string> title;  // the window server's name, at most TITLE_LIMIT bytes of UTF-8
  model::Bounds bounds;              // points, global, origin at the top left of the main display
  std::int32_t pid = 0;              // > 0
  std::uint32_t number = 0;          // >= 1; a target's `windowId`
  friend bool operator==(const WindowInfo&, const WindowInfo&) = default;
};

// One entry of the front-to-back window stack.
struct Stacked {
  std::int64_t layer = 0;  // the window level as reported, any value
  model::Bounds bounds;
  std::int32_t pid = 0;
  std::uint32_t number = 0;  // 0 is possible here
  // Set when the sharing state is none or unreported: such a window cannot be captured.
  bool sharing = false;
  friend bool operator==(const Stacked&, const Stacked&) = default;
};

// One window of the list of all windows, on screen or not, with its values as read.
struct Frame {
  std::int64_t number = 0;
  std::int64_t pid = 0;
  model::Bounds bounds;
  friend bool operator==(const Frame&, const Frame&) = default;
};

inline constexpr std::size_t MAX_ENTRIES = 5000;
inline constexpr std::size_t TITLE_LIMIT = 4096;
inline constexpr double MIN_SIDE = 40;  // points; smaller windows are not normal windows
inline constexpr std::size_t MAX_DISPLAYS = 32;
inline constexpr double PARKED_SHARE = 0.05;

inline constexpr std::string_view NO_LIST = "CGWindowListCopyWindowInfo returned no list";
inline constexpr std::string_view TOO_MANY = "On-screen window enumeration exceeds 5000 entries";
inline constexpr std::string_view WINDOW_GONE = "Target normal on-screen window no longer exists";
inline constexpr std::string_view PROCESS_GONE = "Target process no longer exists";
inline constexpr std::string_view TARGET_CHANGED = "Target process identity or window bounds changed";

// ---- readers of one entry ----------------------------------------------------------------------

// The value under `key`, or null when it is missing or the entry is not a dictionary. Points into
// `entry`.
const nlohmann::json* dictionary_value(const Entry& entry, std::string_view key);
// The value as a 64-bit signed integer; absent when missing, not a number, or not exactly an
// integer of that range (5.0 reads as 5; 5.5, NaN and 2^63 do not read).
std::optional<std::int64_t> integer(const Entry& entry, std::string_view key);
// The value as a 64-bit float; absent when missing, not a number, or an integer that a double
// cannot hold exactly. NaN and infinities read as themselves.
std::optional<double> number(const Entry& entry, std::string_view key);
// A boolean as itself, an exact integer as "not zero"; absent otherwise.
std::optional<bool> flag(const Entry& entry, std::string_view key);
// The bounds dictionary's "X", "Y", "Width", "Height"; absent unless all four read as finite
// numbers and the width and height are greater than 0.
std::optional<model::Bounds> rect(const Entry& entry);

// The entries of a list that are dictionaries, in list order; anything else is skipped.
std::vector<const Entry*> entries(const nlohmann::json& list);

// ---- lists -------------------------------------------------------------------------------------

// The on-screen windows without desktop elements, front to back. internal NO_LIST without a list,
// too_large TOO_MANY above MAX_ENTRIES entries.
Result<nlohmann::json> window_list();
// Normal windows (layer 0) of other processes that are not transparent and at least MIN_SIDE
// points on each side, with valid pids, numbers and bounds.
Result<std::vector<WindowInfo>> on_screen();
// Every on-screen window of another process that is not transparent, of any layer and size.
Result<std::vector<Stacked>> stack();
// Layer-0 windows of every process (this one included), on screen or not; empty when the list
// cannot be read or is too long.
std::vector<Frame> all_frames();
// The entries of `stack` that overlap the main display with a positive area.
Result<std::vector<Stacked>> screen_windows();

// ---- targets -----------------------------------------------------------------------------------

// The start time in milliseconds from a BSD information record: only a whole record, fields that
// are not negative, no overflow, and a result above 0 give one.
std::optional<std::int64_t> started_ms(const platform::process::BsdInfo& info);
std::optional<std::int64_t> process_started_at_ms(std::int32_t pid);

// The live target of the same pid and window number: stale_target WINDOW_GONE when the window is
// not among `on_screen`, PROCESS_GONE when the start time cannot be read.
Result<model::Target> current_window(const model::Target& target);
// The surface to act on: the screen as it is; a window with its live position, provided its
// process, window and size are unchanged, or its size changed only as the arrangement itself
// resized it and `allow_resize` is set. Otherwise stale_target TARGET_CHANGED.
Result<model::Surface> refresh(const model::Surface& surface, bool allow_resize);
// Like `refresh`, but a window must not have moved either.
Result<void> validate(const model::Surface& surface);

// ---- frames ------------------------------------------------------------------------------------

// The first candidate whose frame lies within 1 point of the window's on every side.
std::optional<std::uint32_t> twin_of(std::uint32_t number, std::span<const std::uint32_t> candidates);
// The pids of other processes' windows lying within 1 point of the window's frame, one per window.
std::vector<std::int32_t> twin_owners(std::uint32_t number);
// Whether under 5% of a rectangle with a positive area lies on any active display.
bool parked(const model::Bounds& bounds);
// Whether the window is the pid's only window below the status level of at least MIN_SIDE points.
bool sole_window(std::int32_t pid, std::uint32_t number);

// ---- desktop -----------------------------------------------------------------------------------

// The name of the front application: the workspace's front application, else the owner of the
// frontmost window of another process that has a name, else "unknown".
std::string frontmost();
model::Bounds main_display();

// The longest prefix of whole characters of `text` that fits in TITLE_LIMIT bytes; bytes that are
// not UTF-8 become '?', as the platform's conversion writes characters it cannot convert.
std::string bounded_title(std::string_view text);

}  // namespace macos::windows
