// Lending a background window the front and the real pointer for a held press: bringing the
// application and window forward, checking that the press points are really reached, and giving
// the front, the pointer and the application's window order back.
#pragma once

#include <optional>
#include <vector>

#include "actions/schema.h"
#include "error.h"
#include "macos/input/runner.h"

namespace macos::input {

// How long the window may take to come in front after its application was activated.
inline constexpr std::chrono::milliseconds LEND_WAIT{250};

// A window batch with its guard record and nothing lent: activates the application with the target
// window, waits until every point is reached, and keeps the guard record inside the lend. On failure
// the lend is given back at once.
Result<void> lend_window(Batch& batch, const std::vector<actions::Point>& points);

// While lent: whether the real pointer reaches the window (or, outside its frame, the window
// recorded there) at each point. `code` is used only for a point of the window that another
// window covers; every other refusal is bad_target.
Result<void> exposed_lent(Batch& batch, const std::vector<actions::Point>& points, error::Code code);

// While lent: lifts the keys pressed during the lend, puts the pointer and the application's window
// order back, returns the guard record to the batch and brings the person's application back.
void give_back_lent(Batch& batch, std::optional<error::Code> code);

}  // namespace macos::input
