// Moving, and optionally resizing, one application window through accessibility, step by step
// under the caller's gate.
#pragma once

#include <sys/types.h>

#include <cstdint>
#include <functional>
#include <mutex>
#include <optional>

#include "error.h"
#include "platform/ax.h"

namespace macos::ax {

// Grants a held guard (go on) or refuses (stop). `place` holds a guard only while it writes one
// attribute, never during the slow window lookup.
using PlaceGate = std::function<std::optional<std::unique_lock<std::mutex>>()>;

// Moves the window to `origin` and, when given, resizes it to `size`. False when the gate refused
// at some step (what was written before stays written).
Result<bool> place(pid_t pid, std::uint32_t window, std::optional<platform::ax::Size> size, platform::ax::Point origin,
                   const PlaceGate& gate);

}  // namespace macos::ax
