// Key names as agents write them ("cmd", "enter", "f5", "?"), resolved to virtual key codes of the
// US ANSI layout and modifier event flags. The table is the platform's (platform/key_codes.h), so
// the simulated person presses keys by the same names; here its faults become the server's errors.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "error.h"
#include "platform/key_codes.h"

namespace actions {

// Modifier event flag bits: the mask with its left-hand device bit.
inline constexpr std::uint64_t FLAG_CONTROL = platform::keys::FLAG_CONTROL;
inline constexpr std::uint64_t FLAG_SHIFT = platform::keys::FLAG_SHIFT;
inline constexpr std::uint64_t FLAG_OPTION = platform::keys::FLAG_OPTION;
inline constexpr std::uint64_t FLAG_COMMAND = platform::keys::FLAG_COMMAND;

// One key of a chord; modifier_flag is 0 for a key that is not a modifier.
using Key = platform::keys::Key;

// One name to one key (ASCII case ignored); nothing when the name is not known.
std::optional<Key> named_key(std::string_view name);

// The keys of a key, key_down or key_up action: modifiers first, in input order, then at most one
// other key. Errors carry no index; the batch validator adds it.
Result<std::vector<Key>> chord(const std::vector<std::string>& names);

}  // namespace actions
