// Reading the actions of a run_actions batch from JSON, with the shared params reader. The `_text`
// forms give the reader's message alone ("missing field `x`") for readers that nest these; the
// Result forms wrap it as a bad_params error without any prefix, for callers that add their own.
#pragma once

#include <optional>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "actions/schema.h"
#include "error.h"
#include "params/params.h"

namespace actions {

// Removes the "label" member of each action object; entry i is action i's label when it was a string.
std::vector<std::optional<std::string>> take_labels(std::vector<nlohmann::json>& actions);

// One action, tagged by its "type" member (or, in array form, by its first element).
params::Read<Action> read_action_text(const nlohmann::json& value);
Result<Action> read_action(const nlohmann::json& value);

// The handed-back window record.
params::Read<Handled> read_handled_text(const nlohmann::json& value);
Result<Handled> read_handled(const nlohmann::json& value);

}  // namespace actions
