// The application list: the running applications the agent can work with, each with its normal
// on-screen windows as targets, and the `apps` method's work on the main queue.
#pragma once

#include <vector>

#include <nlohmann/json.hpp>

#include "error.h"
#include "model/app.h"

namespace macos::windows {

inline constexpr std::size_t MAX_APPS = 1024;
inline constexpr std::size_t NAME_LIMIT = 4096;

// In the workspace's order; must run on the process main thread.
Result<std::vector<model::App>> apps();

}  // namespace macos::windows

namespace macos {

// The `apps` reply, {"apps": [...]}, made on the process main thread (internal otherwise).
Result<nlohmann::json> apps();

}  // namespace macos
