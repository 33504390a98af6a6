// The file system, as far as the server looks at it: whether a regular file is at a path.
#pragma once

#include <string_view>

namespace platform::files {

// Whether a regular file (not a folder, not a link) exists at the absolute path. The simulated
// desktop answers from the files its scene lists inside application bundles.
bool regular_file(std::string_view path);

}  // namespace platform::files
