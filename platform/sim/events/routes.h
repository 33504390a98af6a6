// The routes posted input takes inside the simulated desktop, for the window-server stand-in.
#pragma once

#include <sys/types.h>

#include "platform/events.h"

namespace platform::sim::events {

// Delivers an event to one process only, as the window server does for an event posted to a pid:
// a mouse event goes to the window named by window-server field 51 (else field 91) at the event's
// window location (else its global location), a key to that process's key window. It never moves
// the real pointer, changes the front application or reorders windows (an application's own
// reaction to the input may). Field 41 becomes `source_pid`; the enabled session taps whose mask
// has the type see the event too, its field 42 (the poster's marker) included. Every delivery is
// logged for the control socket's `events` op. A gone or unknown pid: nothing reaches it, though a
// release still ends what was held.
void deliver_to_pid(pid_t pid, const platform::events::Event& event, pid_t source_pid);
// The same, posted by this process.
void deliver_to_pid(pid_t pid, const platform::events::Event& event);

}  // namespace platform::sim::events
