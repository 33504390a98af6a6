// The handlers that dispatch reaches in other modules. The method table calls them through this
// record, so that each subsystem plugs its handler in at one place (default_handlers) and tests
// can put stand-ins in their place.
#pragma once

#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "actions/run_actions_params.h"
#include "error.h"
#include "ipc/permit.h"
#include "ipc/reply.h"
#include "macos/apps/launch.h"
#include "model/epochs.h"
#include "model/observe.h"

namespace ipc {

using Bytes = std::shared_ptr<const std::vector<std::uint8_t>>;

struct Handlers {
  // -- main-queue jobs: called on the process main thread --
  // The application list: {"apps": [...]}.
  std::function<Result<nlohmann::json>()> apps;
  // A rendered 48-pixel PNG icon (also kept in the icon cache), or none.
  std::function<Result<std::optional<Bytes>>(const std::string& bundle_identifier)> icon;
  // Asks the workspace to open the application; answers at once.
  std::function<Result<macos::launch::BegunPtr>(const macos::launch::LaunchParams&)> launch_begin;
  // The launched application's record, or none.
  std::function<Result<std::optional<nlohmann::json>>(std::int32_t pid)> app_after_launch;

  // -- request task: quick, never blocks --
  std::function<std::optional<Bytes>(const std::string& bundle_identifier)> icon_cached;
  // Reads the viewer target from the params and mints a token for it.
  std::function<Result<nlohmann::json>(const nlohmann::json& params)> mint_token;
  // Stops and forgets every cached screenshot stream (part of `stop`).
  std::function<void()> stop_captures;

  // -- blocking jobs: called on the runtime's blocking threads --
  // Resolves the application and, unless it is the person's front one, guards the person's
  // foreground while the launch runs (the flag) and a while after. Reports nothing.
  std::function<void(const std::string& bundle_identifier, std::weak_ptr<std::atomic<bool>> progress)> launch_watch;
  std::function<Result<macos::launch::Launched>(macos::launch::BegunPtr)> launch_finish;
  std::function<Result<nlohmann::json>(std::int32_t pid, ObservationHolder)> quit;
  std::function<Result<Reply>(model::ObserveParams, std::shared_ptr<model::Epochs>, ObservationHolder)> observe;
  std::function<Result<nlohmann::json>(model::WaitChangeParams)> wait_change;
  std::function<Result<Reply>(actions::RunActionsParams, std::shared_ptr<model::Epochs>, ObservationHolder,
                              std::uint64_t stop_generation)>
      run_actions;
};

// The handlers of this build's subsystems.
Handlers default_handlers();

}  // namespace ipc
