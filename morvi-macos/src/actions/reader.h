// Reading the actions of a run_actions batch from JSON. Failures are bad_params errors whose
// context is the reader's message alone ("missing field `x`"); callers add their own prefix.
#pragma once

#include <optional>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "actions/schema.h"
#include "error.h"

namespace actions {

// Removes the "label" member of each action object; entry i is action i's label when it was a string.
std::vector<std::optional<std::string>> take_labels(std::vector<nlohmann::json>& actions);

// One action, tagged by its "type" member (or, in array form, by its first element).
Result<Action> read_action(const nlohmann::json& value);

// The handed-back window record of the params.
Result<Handled> read_handled(const nlohmann::json& value);

}  // namespace actions
