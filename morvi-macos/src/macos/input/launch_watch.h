// Watching a launch: for 20 s after an application was opened (longer while the launch goes on),
// bring the person's application back when the launched one takes the front, until a batch takes
// over.
#pragma once

#include <atomic>
#include <chrono>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "macos/input/guard.h"

namespace macos::input {

inline constexpr std::chrono::seconds LAUNCH_WINDOW{20};
inline constexpr std::chrono::milliseconds LAUNCH_POLL{50};

// Starts a launch watch thread unless there is nothing to watch. `in_progress` is kept set by the
// caller while its launch goes on. Blocking thread.
void watch_launch(Guard guard, const std::shared_ptr<std::atomic<bool>>& in_progress);

// The body of a launch watch thread; ends the watch count itself.
void watch_after(Guard guard, std::chrono::nanoseconds window, std::string_view label,
                 std::weak_ptr<std::atomic<bool>> flag, std::uint64_t batch_mark);

// The guard of a launch watch for the application of that identity: the person's front pid and the
// windows above it now, no target yet, foreground only.
Guard launch_guard(std::optional<std::string> identity);

// What the launch method starts: a launch watch for the application a query names (a bundle
// identifier, a bundle path or a name), guarding the person's foreground as it is now.
void watch_launch_of(const std::string& query, const std::weak_ptr<std::atomic<bool>>& in_progress);

}  // namespace macos::input

namespace macos::launch {

// The identity of a running application: its bundle identifier, or else its bundle path; none
// when there is no such application or neither is known.
std::optional<std::string> identity(pid_t pid);

}  // namespace macos::launch
