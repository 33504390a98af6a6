// Launching applications: the params of the `launch` method and what its steps hand on.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>

#include <nlohmann/json.hpp>

#include "ipc/params.h"

namespace macos::launch {

struct LaunchParams {
  std::string bundle_identifier;  // "bundleIdentifier": a bundle identifier, an absolute path or a name
  bool wait_for_window = false;   // "waitForWindow"
};

params::Read<LaunchParams> read_params(const nlohmann::json& value);

// What the start of a launch hands to its finish; defined by the launcher.
struct Pending;
using PendingPtr = std::shared_ptr<Pending>;

// The resolved application: its bundle identifier and bundle path.
struct Identity {
  std::string bundle_identifier;
  std::string bundle_path;
};

struct Launched {
  std::optional<std::string> bundle_identifier;
  std::optional<std::string> name;
  std::int32_t pid = 0;
  bool launched = false;
};

}  // namespace macos::launch
