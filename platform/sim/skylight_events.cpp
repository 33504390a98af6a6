#include "skylight_events.h"

namespace platform::sim::skylight_events {

void post_to_pid(pid_t, platform::events::Event*) {}
void set_authentication_message(platform::events::Event*, AuthenticationMessage*) {}
EventRecord* record_pointer(platform::events::Event*) { return nullptr; }
void set_window_location(platform::events::Event*, platform::skylight::Point) {}
void set_integer_value_field(platform::events::Event*, std::uint32_t, std::int64_t) {}
AuthenticationMessage* make_message(EventRecord*, pid_t, std::int32_t) { return nullptr; }

}  // namespace platform::sim::skylight_events
