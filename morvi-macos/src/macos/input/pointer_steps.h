// The pointer and accessibility steps of a batch: click, move, relative move, press, release, drag,
// scroll, and writing, selecting or acting on an element.
#pragma once

#include "actions/plan.h"
#include "error.h"
#include "macos/input/runner.h"

namespace macos::input {

// Through accessibility when a single plain click on a node can, else button events at the point.
Result<void> click_step(Batch& batch, const actions::Plan::Click& step);
// Before a window batch's press only remembers the point; otherwise moves the pointer there.
Result<void> move_step(Batch& batch, const actions::Plan::Move& step);
// Moves the real pointer relative to where it is, kept on its display.
Result<void> move_by_step(Batch& batch, const actions::Plan::MoveBy& step);
Result<void> mouse_down_step(Batch& batch, const actions::Plan::MouseDown& step);
Result<void> mouse_up_step(Batch& batch, const actions::Plan::MouseUp& step);
// Presses at `from`, moves through the via points to `to` at 60 motions a second, releases.
Result<void> drag_step(Batch& batch, const actions::Plan::Drag& step);
// Through accessibility by pages on a node when it can, else wheel events of at most 3 lines.
Result<void> scroll_step(Batch& batch, const actions::Plan::Scroll& step);
Result<void> set_value_step(Batch& batch, const actions::Plan::SetValue& step);
Result<void> select_text_step(Batch& batch, const actions::Plan::SelectText& step);
Result<void> perform_action_step(Batch& batch, const actions::Plan::PerformAction& step);

}  // namespace macos::input
