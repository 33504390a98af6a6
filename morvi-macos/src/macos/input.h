// Background input delivery: what the stop method needs of it. The records live in
// input/records.h, the session event tap in input/tap.h.
#pragma once

#include <nlohmann/json.hpp>

#include "macos/input/records.h"
#include "macos/input/tap.h"

namespace macos::input {

// Advances the stop generation first, then reports whether a batch holds the batch lock:
// {"inFlight": bool}. Never fails.
nlohmann::json stop();

}  // namespace macos::input
