// The event calls of the simulated window-server framework: posting an event to one process and
// what it carries for that (authentication message, window location, window-server fields).
#pragma once

#include <sys/types.h>

#include <cstdint>

#include "platform/skylight.h"

namespace platform::sim::skylight_events {

using platform::skylight::AuthenticationMessage;
using platform::skylight::EventRecord;

void post_to_pid(pid_t pid, platform::events::Event* event);
void set_authentication_message(platform::events::Event* event, AuthenticationMessage* message);
EventRecord* record_pointer(platform::events::Event* event);
void set_window_location(platform::events::Event* event, platform::skylight::Point local);
void set_integer_value_field(platform::events::Event* event, std::uint32_t field, std::int64_t value);

// A message made by the authentication class for an event's record and the pid it goes to.
AuthenticationMessage* make_message(EventRecord* record, pid_t pid, std::int32_t version);

}  // namespace platform::sim::skylight_events
