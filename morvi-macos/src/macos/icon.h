// Application icons: the params of the `icon` method.
#pragma once

#include <string>

#include <nlohmann/json.hpp>

#include "error.h"
#include "ipc/params.h"

namespace macos::icon {

struct IconParams {
  std::string bundle_identifier;  // "bundleIdentifier"

  // 1 to 255 bytes and not a path, else `bad_params`.
  Result<void> validate() const;
};

params::Read<IconParams> read_params(const nlohmann::json& value);

}  // namespace macos::icon
