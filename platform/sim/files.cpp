// The simulated file system's regular files: those the scene lists inside bundles.
#include "platform/files.h"

#include "platform/world.h"

namespace platform::files {

bool regular_file(std::string_view path) {
  return world::read([&](const world::World& w) { return w.files.contains(path); });
}

}  // namespace platform::files
