// Background input delivery: what start-up and the stop method need of it so far: the session event
// tap, the stop generation and the batch lock.
#pragma once

#include <atomic>
#include <cstdint>
#include <mutex>

#include <nlohmann/json.hpp>

#include "error.h"

namespace macos::input {

// The process-wide stop generation: 0 at start, advanced only by stop(); everything else loads it.
extern std::atomic<std::uint64_t> STOPS;

// Held by a running batch, so that one batch of input runs at a time.
extern std::mutex BATCH_LOCK;

// True once the session event tap exists and its source is on the main run loop; never cleared.
extern std::atomic<bool> TAP_INSTALLED;

// Creates the listen-only session event tap, adds its source to the main run loop in the default
// mode and leaves it disabled. Main thread, once, at start-up.
Result<void> install_tap();

// Advances the stop generation first, then reports whether a batch holds the batch lock:
// {"inFlight": bool}. Never fails.
nlohmann::json stop();

}  // namespace macos::input
