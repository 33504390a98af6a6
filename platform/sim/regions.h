// Memory regions of a simulated process as scenes and the control socket give them:
// [{"address": 4096, "size": 8192, "path": "/usr/lib/libtk8.6.dylib"}, ...]; "path_bytes" (a list of
// byte values) in place of "path" gives a path that is not UTF-8.
#pragma once

#include <expected>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "platform/world.h"

namespace platform::sim::regions {

// A refusal: the JSON pointer below the list that it concerns ("" for the list) and what is wrong.
struct Fault {
  std::string place;
  std::string what;
};

std::expected<std::vector<world::Region>, Fault> read(const nlohmann::json& list);

}  // namespace platform::sim::regions
