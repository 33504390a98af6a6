// The key steps of a batch: a press-hold-lift chord, possibly repeated, and keys held down or let
// go across steps.
#pragma once

#include "actions/plan.h"
#include "error.h"
#include "macos/input/runner.h"

namespace macos::input {

// Presses the keys, holds them `hold` ms, lifts what it pressed; `repeat` times, `every` ms apart.
// Keys already held by an earlier step are neither pressed nor lifted, but their flags apply.
Result<void> key_step(Batch& batch, const actions::Plan::Key& step);
// The keys stay held until a later step lifts them or the batch ends.
Result<void> key_down_step(Batch& batch, const actions::Plan::KeyDown& step);
// Keys not held are skipped without a word.
Result<void> key_up_step(Batch& batch, const actions::Plan::KeyUp& step);

}  // namespace macos::input
