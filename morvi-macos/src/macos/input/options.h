// Choosing an option of a pop-up button and submitting a written value, through seams that tests
// may replace; the defaults are in option_pick.h.
#pragma once

#include <functional>
#include <string_view>

#include <nlohmann/json.hpp>

#include "error.h"
#include "macos/ax/live.h"
#include "macos/input/runner.h"

namespace macos::input {

struct OptionSeams {
  std::function<Result<void>(Batch&, const ax::Live&, std::string_view)> pick_option;
  std::function<Result<void>(Batch&, const ax::Live&, const nlohmann::json&)> submit_value;
};

// The process-wide seams; default_option_seams() restores this build's behaviour.
OptionSeams& option_seams();
OptionSeams default_option_seams();

// Picks the pop-up button's option with that title.
Result<void> pick_option(Batch& batch, const ax::Live& element, std::string_view title);
// Submits the value just written to the element (presses Return in a text field).
Result<void> submit_value(Batch& batch, const ax::Live& element, const nlohmann::json& value);

}  // namespace macos::input
