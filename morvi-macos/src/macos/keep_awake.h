// Keep-awake: the display-sleep hold of the server (one process-wide slot) and the keep-awake
// command-line modes.
#pragma once

#include <cstdint>
#include <mutex>
#include <optional>

#include "error.h"

namespace macos::keep_awake {

// The display-sleep hold: a power assertion id while held. Taken by a batch or a launch and kept
// until stop, an end of every session, or the parent's exit.
struct DisplayHold {
  std::mutex mutex;
  std::optional<std::uint32_t> assertion;
};
DisplayHold& display_hold();

// Releases the display-sleep hold when one is held. Never fails.
void release_display();

// The keep-awake loop and its clean-up (command-line modes).
Result<void> run();
Result<void> clear();

}  // namespace macos::keep_awake
