// The pointer of a batch: mouse events addressed to the target window (or plain global ones),
// addressing the window before its first pointer event, motion, buttons with the primer pair, and
// letting go of everything still held when the batch ends.
#pragma once

#include <cstdint>
#include <optional>

#include "actions/schema.h"
#include "error.h"
#include "macos/input/runner.h"
#include "platform/events.h"

namespace macos::input {

// Half away from zero.
std::int64_t round_half_away(double v);

// The event types of a button going down, up and dragged.
platform::events::EventType down_type(actions::Button button);
platform::events::EventType up_type(actions::Button button);
platform::events::EventType dragged_type(actions::Button button);

// The pid and window events are addressed to, while the batch has its guard record.
struct Delivery {
  std::int32_t pid = 0;
  std::uint32_t window = 0;
};
std::optional<Delivery> delivery(Batch& batch);

// Where the real pointer is now: the location of a fresh null event.
actions::Point real_pointer();

// A mouse event at the global point; with a guard record it names the delivery window and carries
// the window-local location. injection_failed when it cannot be made.
Result<platform::events::EventRef> mouse(Batch& batch, platform::events::EventType type, actions::Button button,
                                         std::int64_t click_state, std::uint64_t flags, actions::Point global);

// Sends the target window its focus record once per batch before pointer events; refuses when the
// window is not the one its application has in focus.
Result<void> address(Batch& batch);

// Moves the pointer to the global point (a drag while a button is held), the delta as given.
Result<void> motion(Batch& batch, actions::Point global, double dx, double dy);

// A button going down (primed first in a background window) or up, at the batch's pointer.
Result<void> button(Batch& batch, actions::Button which, bool down, std::int64_t click_state, std::uint64_t flags);

// Lets go of every key and button still held, last first; the earliest pressed button with the
// pointer, or none. Never fails: an event it cannot make is reported on standard error.
std::optional<Released> release(Batch& batch);

// Shows the agent cursor at the global point.
void show_pointer(const Batch& batch, actions::Point global);

}  // namespace macos::input
