// Quitting applications: the params of the `quit` method.
#pragma once

#include <cstdint>

#include <nlohmann/json.hpp>

#include "ipc/params.h"

namespace macos::quit {

struct QuitParams {
  std::int32_t pid = 0;
};

params::Read<QuitParams> read_params(const nlohmann::json& value);

}  // namespace macos::quit
