// Facts about the operating system the server runs on.
#pragma once

namespace macos::system {

// The major version of the operating system (14 for macOS 14).
int os_major_version();

}  // namespace macos::system
