// The option seams' defaults: picking through the pop-up menu (or type-select), and submitting a
// written value with Return once the field shows it.
#include "macos/input/options.h"

#include <fmt/format.h>

#include <chrono>

#include "macos/input/keys.h"
#include "macos/input/option_pick.h"

namespace macos::input {

using namespace std::chrono_literals;

namespace popup {

Result<void> submit_value(Batch& batch, const ax::Live& element, const nlohmann::json& value) {
  constexpr int MORE_READS = 4;
  const std::string want = value.is_string() ? value.get<std::string>() : value.dump();
  auto read = element.string("AXValue");
  if (!read) return std::unexpected(std::move(read.error()));
  for (int n = 0; n < MORE_READS && *read != want; ++n) {
    if (auto r = pause_for(batch, 50ms); !r) return r;
    read = element.string("AXValue");
    if (!read) return std::unexpected(std::move(read.error()));
  }
  if (*read != want) {
    const std::string reads = *read ? nlohmann::json(**read).dump() : "null";
    return fail(error::Code::Unsupported,
                fmt::format("setValue wrote the field but it reads {}, so Return was not pressed; type into the field instead", reads));
  }
  auto pressed = press(batch, {actions::Key{36, 0}});
  if (!pressed) return std::unexpected(std::move(pressed.error()));
  if (auto r = pause_for(batch, 30ms); !r) return r;
  return lift(batch, *pressed);
}

}  // namespace popup

OptionSeams default_option_seams() {
  OptionSeams s;
  s.pick_option = [](Batch& batch, const ax::Live& button, std::string_view title) {
    return popup::pick_option(batch, button, title);
  };
  s.submit_value = [](Batch& batch, const ax::Live& element, const nlohmann::json& value) {
    return popup::submit_value(batch, element, value);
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
