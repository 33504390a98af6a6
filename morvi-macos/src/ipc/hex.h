// Colours written as "#rrggbb".
#pragma once

#include <array>
#include <string_view>

#include "error.h"

namespace ipc {

// Red, green and blue, each the byte over 255.0. Anything but "#" and six hexadecimal digits is
// `bad_params` "Invalid color: {}" with the whole text.
Result<std::array<double, 3>> hex(std::string_view text);

}  // namespace ipc
