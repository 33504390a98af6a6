// Where an application bundle lives on disk, as the application list reports it.
#pragma once

#include <optional>
#include <string>
#include <string_view>

namespace macos::launch {

// The path of an application bundle with symbolic links resolved (URLByResolvingSymlinksInPath);
// a path through no link stays as given, whether or not anything is there. Absent for the empty or
// a relative path. Never fails.
std::optional<std::string> bundle_path(std::string_view path);

}  // namespace macos::launch
