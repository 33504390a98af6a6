// Delivering one validated step of a batch, by its kind.
#pragma once

#include "actions/plan.h"
#include "error.h"
#include "macos/input/runner.h"

namespace macos::input {

Result<void> act(Batch& batch, const actions::Plan& step);

}  // namespace macos::input
