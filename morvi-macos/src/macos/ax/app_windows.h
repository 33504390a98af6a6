// An application's windows as its accessibility tree names them, and the keyboard focus within it.
#pragma once

#include <sys/types.h>

#include <cstdint>
#include <string>
#include <vector>

namespace macos::ax {

// One window of an application: its window-server number and its accessibility title.
struct AppWindow {
  std::uint32_t number = 0;
  std::string title;
};

// The application's accessibility windows that carry a window-server number, in the application's
// order. Never fails: an application that cannot be read has none.
std::vector<AppWindow> app_windows(pid_t pid);

}  // namespace macos::ax
