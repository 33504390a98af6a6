#include "macos/apps/icon.h"

namespace macos::icon {

Result<void> IconParams::validate() const {
  if (bundle_identifier.empty() || bundle_identifier.size() > 255 || bundle_identifier.front() == '/') {
    return fail(error::Code::BadParams, "bundleIdentifier must be 1 to 255 bytes and not a path");
  }
  return {};
}

params::Read<IconParams> read_params(const nlohmann::json& value) {
  const params::Dialect dialect(params::UNIT_VALUE);  // null is worded "unit value"
  static const params::Record<IconParams> shape{
      "IconParams", {params::required("bundleIdentifier", &IconParams::bundle_identifier, params::string)}};
  return params::read(value, shape);
}

}  // namespace macos::icon
