// Key names as agents write them ("cmd", "enter", "f5", "?"), resolved to virtual key codes of the
// US ANSI layout and modifier event flags. Pure: no state, no layout lookup.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "error.h"

namespace actions {

// Modifier event flag bits: the mask with its left-hand device bit.
inline constexpr std::uint64_t FLAG_CONTROL = 0x40001;
inline constexpr std::uint64_t FLAG_SHIFT = 0x20002;
inline constexpr std::uint64_t FLAG_OPTION = 0x80020;
inline constexpr std::uint64_t FLAG_COMMAND = 0x100008;

// One key of a chord; modifier_flag is 0 for a key that is not a modifier.
struct Key {
  std::uint16_t keycode = 0;
  std::uint64_t modifier_flag = 0;
  friend bool operator==(const Key&, const Key&) = default;
};

// One name to one key (ASCII case ignored); nothing when the name is not known.
std::optional<Key> named_key(std::string_view name);

// The keys of a key, key_down or key_up action: modifiers first, in input order, then at most one
// other key. Errors carry no index; the batch validator adds it.
Result<std::vector<Key>> chord(const std::vector<std::string>& names);

}  // namespace actions
