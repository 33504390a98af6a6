// The person guard: keeps the person's front application and the windows above it as they were
// while a batch or a launch acts on another application; plus the small functions about the
// person's foreground.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include <sys/types.h>

#include "error.h"
#include "platform/clock.h"

namespace macos::input {

// The window part of a check runs at most this often without force.
inline constexpr std::chrono::milliseconds GUARD_INTERVAL{50};

struct Guard {
  std::vector<std::uint32_t> above;        // windows above the person's at the last baseline
  std::vector<std::string> notes;          // sentences for the reply's effects
  std::optional<std::string> identity;     // the target's identity; launch watches only
  std::optional<platform::clock::Instant> last_check;
  pid_t target_pid = 0;                    // 0 for a launch watch until recognised
  std::uint32_t target_window = 0;         // 0 for a launch watch
  pid_t person = 0;                        // the person's application as known
  bool watch_windows = true;               // false for launch watches

  // Reads the person's front pid and the windows above it now.
  static Guard make(pid_t target_pid, std::uint32_t target_window, std::optional<std::string> identity);

  // Undoes a foreground change the batch caused, adopts one the person made. Error:
  // foreground_changed when the person's application cannot be brought back.
  Result<void> check(bool force);
  // The target pid, or an application with the guard's identity (which becomes the target pid).
  bool is_target(pid_t pid);
  // is_target, or an AppKit service process whose responsible pid is_target.
  bool caused(pid_t pid);
};

// The workspace's frontmost application, 0 when none. Any thread.
pid_t frontmost_pid();
// In stack order, (window, pid) of the layer-0 windows in front of the person's first window that
// overlap one of the person's windows; none when the stack cannot be read or the person has none.
std::optional<std::vector<std::pair<std::uint32_t, pid_t>>> above_person(pid_t person);
// The window ids of above_person, empty when none.
std::vector<std::uint32_t> above_ids(pid_t person);
// Activates the application (or fronts it through the window server) and raises its focused
// window; whether either worked.
bool bring_back(pid_t pid);
// For an AppKit service process, the application it draws a panel for.
std::optional<pid_t> panel_host(pid_t pid);
// The application's name, or "process {pid}".
std::string app_name(pid_t pid);
std::optional<std::string> bundle_of(pid_t pid);
// The responsible pid through the private responsibility function, when it exists and answers
// above 0.
std::optional<pid_t> responsible_pid(pid_t pid);
// Whether the bundle identifier names an AppKit service process.
bool is_service_bundle(const std::optional<std::string>& bundle);

}  // namespace macos::input
