// The Paste step: the text goes onto the clipboard, Command-V goes to the window, and the person's
// clipboard is given back afterwards.
#pragma once

#include "actions/plan.h"
#include "error.h"
#include "macos/input/runner.h"

namespace macos::input {

// Command-V after the text went onto the clipboard, then up to 300 ms for the field's value to
// change, then the clipboard is restored whatever happened. A paste whose clipboard could not be
// restored counts as executed and fails with injection_failed.
Result<void> paste_step(Batch& batch, const actions::Plan::Paste& step);

}  // namespace macos::input
