// Inside the simulated desktop: handing a posted event to the session taps.
#pragma once

#include "platform/events.h"

namespace platform::sim::events {

// Queues the event for every enabled tap whose mask has its type, to run on the loop each tap's
// source is on. Under the fault "event_tap_timeout" the system disables the taps instead.
void feed_taps(const platform::events::Event& event);

}  // namespace platform::sim::events
