// The option seams' defaults: not in this build yet.
#include "macos/input/options.h"

namespace macos::input {

OptionSeams default_option_seams() {
  OptionSeams s;
  s.pick_option = [](Batch&, const ax::Live&, std::string_view) -> Result<void> {
    return fail(error::Code::Unsupported, "Choosing an option of a pop-up button is not in this build yet");
  };
  s.submit_value = [](Batch&, const ax::Live&, const nlohmann::json&) -> Result<void> {
    return fail(error::Code::Unsupported, "Submitting a written value is not in this build yet");
  };
  return s;
}

OptionSeams& option_seams() {
  static auto* s = new OptionSeams(default_option_seams());
  return *s;
}

Result<void> pick_option(Batch& batch, const ax::Live& element, std::string_view title) {
  return option_seams().pick_option(batch, element, title);
}

Result<void> submit_value(Batch& batch, const ax::Live& element, const nlohmann::json& value) {
  return option_seams().submit_value(batch, element, value);
}

}  // namespace macos::input
