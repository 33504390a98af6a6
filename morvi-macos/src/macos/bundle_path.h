// Where an application bundle lives on disk, as the application list reports it.
#pragma once

#include <optional>
#include <string>
#include <string_view>

namespace macos::launch {

// The path of an application bundle with symbolic links resolved; a path that cannot be
// resolved (missing, unreadable) stays as given. Absent for the empty path. Never fails.
std::optional<std::string> bundle_path(std::string_view path);

}  // namespace macos::launch
