#include "macos/system.h"

namespace macos::system {

// Until the simulated desktop reports its version, it is the oldest one the server supports.
int os_major_version() { return 14; }

}  // namespace macos::system
