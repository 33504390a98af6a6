#include "macos/apps/quit.h"

namespace macos::quit {

params::Read<QuitParams> read_params(const nlohmann::json& value) {
  const params::Dialect dialect(params::UNIT_VALUE);  // null is worded "unit value"
  static const params::Record<QuitParams> shape{"QuitParams",
                                                {params::required("pid", &QuitParams::pid, params::i32)}};
  return params::read(value, shape);
}

}  // namespace macos::quit
