#include "platform/permissions.h"

#include "platform/world.h"

namespace platform::permissions {

bool accessibility_trusted() {
  return world::read([](const world::World& w) { return w.permissions.accessibility; });
}

bool preflight_screen_capture() {
  return world::read([](const world::World& w) { return w.permissions.screen_recording; });
}

bool preflight_listen_event() {
  return world::read([](const world::World& w) { return w.permissions.listen_event; });
}

}  // namespace platform::permissions
