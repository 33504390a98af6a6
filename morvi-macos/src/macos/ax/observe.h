// The accessibility half of one observation: where the walk starts (a window with its pop-ups and
// the application's menu bar, or what a person sees on the main display), switching an
// application's accessibility on once per process start, and the walk under a 1500 ms budget,
// tried once more with 3000 ms.
#pragma once

#include <sys/types.h>

#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <utility>

#include "error.h"
#include "macos/ax/walker.h"
#include "model/epochs.h"
#include "model/target.h"

namespace macos::ax {

// The applications whose accessibility this server switched on: pid to the process's start time
// (seconds, microseconds). A pid whose start time differs (a reused pid) counts as not enabled.
struct EnabledProcesses {
  std::mutex mutex;
  std::map<pid_t, std::pair<std::uint64_t, std::uint64_t>> started;
};
EnabledProcesses& ENABLED_PROCESSES();

// One observation's walk of the surface.
Result<Observed> observe(const model::Surface& surface, std::shared_ptr<model::Epochs> epochs, const Scope& scope);

// A one-attribute read as text: errors pass through, a non-string is none.
Result<std::optional<std::string>> lookup_role(Slot answer);

}  // namespace macos::ax
