// The control socket's "person" operation: the person at the simulated Mac moves the pointer,
// clicks, types, switches applications and waits, changing the world as the system would.
#pragma once

#include <expected>
#include <string>

#include <nlohmann/json.hpp>

namespace platform::sim::control {

// Runs {"op": "person", "do": [step, ...]}: every step is checked before the first one runs, so a
// refused request changes nothing. The refusal as a sentence.
std::expected<nlohmann::json, std::string> person(const nlohmann::json& request);

}  // namespace platform::sim::control
