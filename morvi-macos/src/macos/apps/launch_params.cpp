#include "macos/apps/launch.h"

namespace macos::launch {

params::Read<LaunchParams> read_params(const nlohmann::json& value) {
  const params::Dialect dialect(params::UNIT_VALUE);  // null is worded "unit value"
  static const params::Record<LaunchParams> shape{
      "LaunchParams",
      {params::required("bundleIdentifier", &LaunchParams::bundle_identifier, params::string),
       params::defaulted("waitForWindow", &LaunchParams::wait_for_window, params::boolean)}};
  return params::read(value, shape);
}

}  // namespace macos::launch
