// How numbers and strings are written into reader messages, refusals and trace lines.
#pragma once

#include <string>
#include <string_view>

namespace actions::text {

// The shortest decimal that reads back as the same double, never with an exponent:
// 1.0 -> "1", 0.1 -> "0.1", 1e21 -> "1000000000000000000000", NaN -> "NaN", the infinities "inf", "-inf".
std::string shortest(double v);

// As shortest(), with ".0" added to a finite integral value: 3.0 -> "3.0".
std::string with_point(double v);

// Between double quotes, with quotes, backslashes and control characters escaped.
std::string quoted(std::string_view s);

}  // namespace actions::text
