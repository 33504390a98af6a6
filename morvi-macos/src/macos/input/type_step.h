// The Type step: an accessibility insert into the focused field when that can be trusted to work,
// checked by the field's own change notice or value, and key events otherwise.
#pragma once

#include "actions/plan.h"
#include "error.h"
#include "macos/input/runner.h"

namespace macos::input {

// Empty text sends nothing. Once the batch has posted events, or with keys held, a tab or a
// newline in the text, the text is typed as key events.
Result<void> type_step(Batch& batch, const actions::Plan::Type& step);

}  // namespace macos::input
