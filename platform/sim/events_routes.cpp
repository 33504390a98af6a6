// The routes of posted input: the global HID stream and delivery to one process.
#include "event_routes.h"
#include "events_taps.h"
#include "platform/process.h"

namespace platform::sim::events {

void post_from(pid_t source_pid, const platform::events::Event& event) {
  auto e = event;
  e.fields[platform::events::field::SOURCE_UNIX_PROCESS_ID] = source_pid;
  feed_taps(e);
}

void deliver_to_pid(pid_t pid, const platform::events::Event& event, pid_t source_pid) {
  (void)pid;
  auto e = event;
  e.fields[platform::events::field::SOURCE_UNIX_PROCESS_ID] = source_pid;
  feed_taps(e);
}

void deliver_to_pid(pid_t pid, const platform::events::Event& event) { deliver_to_pid(pid, event, process::self()); }

}  // namespace platform::sim::events

namespace platform::events {

void post(const Event& event) { sim::events::post_from(process::self(), event); }

}  // namespace platform::events
