// Finding the text an action names inside an element's value, in the units accessibility counts.
#pragma once

#include <cstdint>
#include <optional>
#include <string_view>

#include "error.h"

namespace macos::text {

// A text position as accessibility counts it: UTF-16 code units.
struct Utf16Range {
  std::uint64_t start = 0;
  std::uint64_t length = 0;
  friend bool operator==(const Utf16Range&, const Utf16Range&) = default;
};

// The first exact, case-sensitive occurrence of `text` in `value` that starts on a character
// boundary, with `prefix` right before it and `suffix` right after it when given. bad_params
// naming what was looked for when there is none.
Result<Utf16Range> matching_range(std::string_view value, std::string_view text, std::optional<std::string_view> prefix,
                                  std::optional<std::string_view> suffix);

}  // namespace macos::text
