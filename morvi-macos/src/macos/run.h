// The server mode: start-up in its fixed order on the main thread, the IPC thread, and shutdown on
// SIGINT or SIGTERM.
#pragma once

#include <string>

#include "error.h"

namespace macos {

// Returns when the server has shut down: success after a signal, the error otherwise.
Result<void> run(const std::string& socket_path);

// Perform callback of the main run loop's keep-alive source: does nothing, on purpose.
void keep_main_loop_alive();

}  // namespace macos
