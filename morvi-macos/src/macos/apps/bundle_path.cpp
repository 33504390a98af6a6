#include "macos/apps/bundle_path.h"

#include "platform/workspace.h"

namespace macos::launch {

std::optional<std::string> bundle_path(std::string_view path) {
  if (path.empty()) return std::nullopt;
  // Links are the workspace's to resolve (they belong to the Mac's file system, not this one's).
  return platform::workspace::resolve_symlinks(path);
}

}  // namespace macos::launch
