// Typing text as key events: one Unicode key pair per character unit, Tab and Return as keys, and
// with a modifier held, named keys as keys so that the modifier applies.
#pragma once

#include <string_view>

#include "error.h"
#include "macos/input/runner.h"

namespace macos::input {

// Types the UTF-8 text. Any error ends the typing; units already sent stay sent.
Result<void> type_keys(Batch& batch, std::string_view text);

}  // namespace macos::input
