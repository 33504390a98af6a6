// The platform's virtual key codes for the US ANSI layout: key names as agents and the person
// write them ("cmd", "enter", "f5", "?") resolved to key codes and modifier event flags, chords of
// such names, and the character each key types. Pure: no state, no layout lookup.
#pragma once

#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace platform::keys {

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
std::optional<Key> named(std::string_view name);

// Why names make no chord; `name` is the offending name where there is one.
struct ChordFault {
  enum class Kind { Empty, NoEquivalent, Unknown, TwoKeys };
  Kind kind = Kind::Empty;
  std::string name;
};

// The keys of a chord: modifiers first, in input order, then at most one other key. A shifted
// symbol ("?") is Shift plus the key it is on.
std::expected<std::vector<Key>, ChordFault> chord(const std::vector<std::string>& names);

// The character the key types, with Shift its capital or shifted symbol; nullopt for a key that
// types no character of its own (modifiers, arrows, Return, Tab, Delete and the like).
std::optional<char16_t> character(int key_code, bool shift);

}  // namespace platform::keys
