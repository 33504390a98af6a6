// Finding the default desktop's applications and windows by what a person would call them.
#pragma once

#include <sys/types.h>

#include <string>

#include "platform/types.h"
#include "platform/world.h"

namespace platform::testing {

// 0 when no process has the bundle identifier.
inline pid_t pid_of(const std::string& bundle_id) {
  return world::read([&](const world::World& w) {
    for (auto& p : w.processes)
      if (p.bundle_id == bundle_id) return p.pid;
    return pid_t{0};
  });
}

// 0 when no window has the title.
inline WindowNumber window_titled(const std::string& title) {
  return world::read([&](const world::World& w) {
    for (auto& win : w.windows)
      if (win.title == title) return win.number;
    return WindowNumber{0};
  });
}

}  // namespace platform::testing
