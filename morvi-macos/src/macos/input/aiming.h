// Screen steps meant for a background window that an earlier window batch handed back: which steps
// of a screen batch go there, and their delivery as a one-step window batch through the background
// path, so the real pointer never presses the window that covers it.
#pragma once

#include <optional>

#include "actions/plan.h"
#include "actions/schema.h"
#include "error.h"
#include "macos/input/runner.h"

namespace macos::input {

// The handed-back record when a screen step could be meant for it: the batch still has one, holds
// no guard record, and its application runs in the background.
std::optional<actions::Handled> behind(Batch& batch);

// Whether this screen step goes to the handed-back window.
bool aimed(Batch& batch, const actions::Plan& step);

// Whether another application's ordinary window covers the handed-back window at the global point.
bool covering(const actions::Handled& handled, actions::Point global);

// Delivers an aimed step through a nested window batch for the handed-back window, or refuses it.
Result<void> deliver_aimed(Batch& batch, const actions::Plan& step, const actions::Handled& handled);

// The step with its points moved into the coordinates of a window at `origin` (global); none when
// a point of it names an element.
std::optional<actions::Plan> localized(const Batch& batch, const actions::Plan& step, actions::Point origin);

// The per-step check of a batch of its own making: a stop or the person's input, then the guard when
// the batch holds its guard record.
Result<void> check(Batch& batch);

// The runner's aim seam: none when the step is not aimed, else its outcome.
std::optional<Result<void>> aim(Batch& batch, const actions::Plan& step);

}  // namespace macos::input
