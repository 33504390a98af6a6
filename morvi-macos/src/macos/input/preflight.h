// The refusals made before a window batch sends anything: input a background window cannot take
// without the person's pointer or keyboard, and anything that would open a menu or raise a window.
#pragma once

#include <optional>
#include <string_view>
#include <vector>

#include "actions/plan.h"
#include "actions/schema.h"
#include "error.h"
#include "macos/ax/live.h"
#include "macos/input/runner.h"

namespace macos::input {

// Checks every step of a window batch; the first refusal (unsupported_in_background) or failed
// read, with the index of the step it was checking (0 for a macOS that cannot address windows at
// all). Any other batch passes at once.
Result<void> preflight(Batch& batch, const std::vector<actions::Plan>& steps);

// The refusal text for acting on an element whose role opens a menu; none for any other role.
Result<std::optional<std::string_view>> menu_refusal(const ax::Live& element);

// The refusal text for a press at the spot: its element, or in a window batch the element under the
// point and up to two of its ancestors.
Result<std::optional<std::string_view>> menu_refusal_at(Batch& batch, const actions::Spot& spot);

}  // namespace macos::input
