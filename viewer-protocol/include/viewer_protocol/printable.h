// Texts from a viewer (a key-frame request's reason) end up in diagnostic lines. This form keeps
// a viewer from forging extra lines or flooding standard error with them.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>

namespace morvi_protocol {

inline constexpr std::size_t PRINTABLE_LIMIT = 120;

// At most PRINTABLE_LIMIT bytes of `text` (never splitting a character; "..." marks a cut), with
// backslashes and control characters escaped (\n, \r, \t, \xNN, \u{NNNN}), so the result is one
// line that cannot pass for another.
std::string printable(std::string_view text);

}  // namespace morvi_protocol
