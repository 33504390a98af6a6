// Addressing a mouse event to one window of a process, and the primer pair: a click outside every
// window's content that makes the application select a window without hitting anything in it.
#pragma once

#include <cstdint>
#include <utility>

#include "error.h"
#include "platform/events.h"

namespace macos::input {

// The window-local point of the primer pair: far outside any window's content.
inline constexpr platform::events::Point PRIMER_POINT{-10000, -10000};

// Names `window` in fields 91 and 92 and in the window server's window field, and sets the event's
// window-local location; each window-server part only when its entry point is present.
void address_to(platform::events::Event& event, std::uint32_t window, platform::events::Point local);

// A left down and a left up at PRIMER_POINT of `window` (whose origin is `origin`, global), click
// state 0, no flags. injection_failed when an event cannot be made.
Result<std::pair<platform::events::EventRef, platform::events::EventRef>> primer(std::uint32_t window,
                                                                                 platform::events::Point origin);

}  // namespace macos::input
