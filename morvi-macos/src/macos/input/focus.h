// The element that holds the keyboard focus for a batch: on the screen the system's focused
// element, in a window batch the target application's, and only when it lies in the target window.
#pragma once

#include <optional>

#include "error.h"
#include "macos/ax/live.h"
#include "macos/input/runner.h"

namespace macos::input {

// None when nothing is focused or the focused element is outside the target window. Only failing
// to create the application (or system-wide) element or to read "AXFocusedUIElement" is an error.
Result<std::optional<ax::Live>> focused_element(const Batch& batch);

}  // namespace macos::input
