// Where a step aims: the live element a node of the batch's observation names, the window-local
// point of a spot (an element's visible centre or the spot's own x and y), scrolling an element into
// view, and the refusal of a point that another window of the same application covers.
#pragma once

#include <cstdint>

#include "actions/schema.h"
#include "error.h"
#include "macos/ax/live.h"
#include "macos/input/runner.h"

namespace macos::input {

// The element the batch's observation holds under the node, validated against the target.
Result<ax::Live> element(Batch& batch, std::uint64_t node);

// The spot's element (only while nothing was posted and the spot names a node), then point_of.
Result<actions::Point> pointer_target(Batch& batch, const actions::Spot& spot, bool within, bool may_scroll);

// The window-local point of the spot: the centre of the element's visible part when there is one,
// else the spot's x and y (checked against the frame with `within`).
Result<actions::Point> point_of(Batch& batch, const actions::Spot& spot, const ax::Live* element, bool within,
                                bool may_scroll);

// Scrolls the element into view when it lies outside the frame and accessibility can; failures other
// than a denied permission are dropped.
Result<void> bring_into_view(Batch& batch, std::uint64_t node, const ax::Live& element);

// bad_target when another window of the target application covers the global point.
Result<void> uncovered(Batch& batch, actions::Point global);

}  // namespace macos::input
