// Lending the target window the front and the real pointer for a held press. A screen batch needs
// no lend and releases its buttons where the pointer is; a window batch lends through seams whose
// defaults (lend_window.h) do the real work and which tests may replace.
#pragma once

#include <sys/types.h>

#include <cstdint>
#include <functional>
#include <optional>
#include <vector>

#include "actions/schema.h"
#include "error.h"
#include "macos/input/runner.h"

namespace macos::input {

// The part of lending that only a window batch needs, each called only in the state named.
struct LendSeams {
  // A window batch with its guard record and nothing lent yet.
  std::function<Result<void>(Batch&, const std::vector<actions::Point>&)> lend_window;
  // While a window is lent: whether the real pointer reaches the window at each point.
  std::function<Result<void>(Batch&, const std::vector<actions::Point>&, error::Code)> exposed_lent;
  // While a window is lent: ends the lend and puts the guard record back.
  std::function<void(Batch&, std::optional<error::Code>)> give_back_lent;
};

// The process-wide lend seams; default_lend_seams() restores this build's behaviour.
LendSeams& lend_seams();
LendSeams default_lend_seams();

// Lends the window the front for a press at these global points. Already lent: the points must be
// exposed. A screen batch: nothing to do.
Result<void> lend(Batch& batch, const std::vector<actions::Point>& points);
// Without a lend every point is exposed.
Result<void> exposed(Batch& batch, const std::vector<actions::Point>& points, error::Code code);
// Ends a lend; nothing without one.
void give_back(Batch& batch, std::optional<error::Code> code);
// Releases a held button at the pointer when that point is exposed; otherwise cancels the press at
// its press point and fails with the exposure error.
Result<void> drop_button(Batch& batch, actions::Button button);
// While lent with a known press point: drags the button back there and releases it; the press point.
std::optional<actions::Point> cancel_press(Batch& batch, actions::Button button);
// The error with its message extended by where the press was cancelled (global press point).
error::Error cancelled(const Batch& batch, error::Error error, actions::Button button, actions::Point press_point);
// At the end of a batch: lets go of the buttons held in a lend (at the pointer when it is exposed,
// else back at the press point) and gives the window back. A success becomes the exposure error of
// a release that could not be made. The first button reported released, with its global point.
std::optional<Released> hand_back(Batch& batch, Result<void>& outcome);

// Raises one window of an application through accessibility; silent on any failure. `stopped`,
// when given, is asked after the reads, right before the raise, which it keeps back when true.
void raise_window(pid_t pid, std::uint32_t window, const std::function<bool()>& stopped = {});

}  // namespace macos::input
