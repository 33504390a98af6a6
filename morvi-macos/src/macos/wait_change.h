// The `wait_change` method: waits, at most for the asked time, until an application reports an
// accessibility change, and says which.
#pragma once

#include <nlohmann/json.hpp>

#include "error.h"
#include "model/observe.h"

namespace macos {

// On a blocking thread. {"changed": the first notification's name or null, "waitedMs": whole
// milliseconds since the call}. Fails only when the observer or the application element cannot
// be created.
Result<nlohmann::json> wait_change(const model::WaitChangeParams& params);

}  // namespace macos
