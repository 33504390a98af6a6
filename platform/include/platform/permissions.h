// The three permissions the server needs, as the platform's preflight calls report them.
// Tests change them through platform::world (World::permissions). No faults: these never fail.
#pragma once

namespace platform::permissions {

bool accessibility_trusted();        // the Accessibility permission
bool preflight_screen_capture();     // the Screen Recording permission
bool preflight_listen_event();       // listen-only event access (Input Monitoring)

}  // namespace platform::permissions
