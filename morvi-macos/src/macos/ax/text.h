// Copying platform strings into UTF-8.
#pragma once

#include <cstddef>
#include <optional>
#include <string>
#include <utility>

#include "error.h"
#include "platform/ax.h"

namespace macos::text {

// The string as UTF-8 of at most `limit` bytes, cut before the first character that does not fit;
// a unit that cannot be converted (an unpaired surrogate) becomes '?'. `second` tells whether the
// text was cut. internal errors when the platform's copy reports nonsense.
Result<std::pair<std::string, bool>> bounded(const platform::ax::Ref& string, std::size_t limit);

// The whole string as UTF-8, unpaired surrogates as U+FFFD; absent for a non-string.
std::optional<std::string> whole(const platform::ax::Ref& string);

}  // namespace macos::text
