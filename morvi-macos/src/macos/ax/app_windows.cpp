#include "macos/ax/app_windows.h"

namespace macos::ax {

std::vector<AppWindow> app_windows(pid_t) { return {}; }

}  // namespace macos::ax
