// The params of the run_actions method. The actions stay raw JSON here: labels are taken out and
// each action is read and planned when the batch runs.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "actions/schema.h"
#include "error.h"
#include "model/observe.h"
#include "model/target.h"
#include "params/params.h"

namespace actions {

struct RunActionsParams {
  model::Surface target;
  std::uint64_t epoch = 0;  // the observation the batch was decided from
  std::vector<nlohmann::json> actions;
  model::Observe observe;  // what to observe after the batch
  std::optional<Handled> handled;  // as the previous reply handed it out
  std::optional<std::string> session;

  // `target`, `epoch`, `actions`, `observe` required, `handled` and `session` optional (null is
  // absent); unknown keys refused; or an array of the six in that order, the last two may be left off.
  static params::Read<RunActionsParams> read(const nlohmann::json& value);
};

// The reader's refusal as the method reports it: bad_params "Invalid run_actions params: {}".
Result<RunActionsParams> read_run_actions_params(const nlohmann::json& value);

}  // namespace actions
