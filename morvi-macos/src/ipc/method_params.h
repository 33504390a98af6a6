// The params records of the small methods that dispatch reads itself: presence_style (with its
// accent) and end.
#pragma once

#include <optional>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "params/params.h"

namespace ipc {

struct AccentParams {
  std::string fill;  // a colour for ipc::hex
  std::string ink;
};

struct PresenceStyleParams {
  std::optional<AccentParams> accent;  // absent or null: no accent
};

struct EndParams {
  std::optional<std::vector<std::string>> sessions;  // absent or null: not given
  bool everyone = false;
};

params::Read<AccentParams> read_accent(const nlohmann::json& value);
params::Read<PresenceStyleParams> read_presence_style(const nlohmann::json& value);
params::Read<EndParams> read_end(const nlohmann::json& value);

}  // namespace ipc
