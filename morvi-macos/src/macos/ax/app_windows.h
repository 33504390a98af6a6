// An application's windows as its accessibility tree names them: their window-server numbers and
// titles, the focused one, and one window's element found by its number.
#pragma once

#include <sys/types.h>

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "error.h"
#include "macos/ax/ax.h"
#include "model/target.h"

namespace macos::ax {

inline constexpr std::string_view LOOKUP_UNAVAILABLE = "Exact AX window lookup is unavailable on this macOS version";
// Time of the bounded reads below: one deadline and one read budget each.
inline constexpr std::uint64_t WINDOW_READ_MS = 1500;

// One window of an application: its window-server number and its accessibility title.
struct AppWindow {
  std::uint32_t number = 0;
  std::string title;
};

// The application's accessibility windows (at most 256) that carry a window-server number, in
// the application's order; a window without a title has the empty one. Never fails: an
// untrusted process or an application that cannot be read has none.
std::vector<AppWindow> app_windows(pid_t pid);

// The number of the application's focused window, else of its main window; absent on any failure.
std::optional<std::uint32_t> focused_window(pid_t pid);

// The application element of the pid: accessibility_failed "AX application creation returned
// null" when there is none.
Result<Element> application_element(pid_t pid);

// Whether the top-level window that holds the element numbered `window` of the target's
// application is the target's window (a sheet or dialog of the target resolves to it).
Result<bool> resolves_to(const model::Target& target, std::uint32_t window);

// The application's accessibility window with that number: no_window when it lists none.
Result<Element> application_window(pid_t pid, std::uint32_t window);

// Makes that window the application's main window through "AXMain".
Result<void> make_main(pid_t pid, std::uint32_t window);

}  // namespace macos::ax
