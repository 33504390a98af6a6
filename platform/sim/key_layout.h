// The keys the simulated desktop's applications react to, and the character a key code types.
#pragma once

#include "platform/key_codes.h"

namespace platform::sim::keys {

using platform::keys::character;

inline constexpr int RETURN = 36;
inline constexpr int TAB = 48;
inline constexpr int DELETE = 51;
inline constexpr int KEYPAD_ENTER = 76;
inline constexpr int FORWARD_DELETE = 117;
inline constexpr int KEY_A = 0;
inline constexpr int KEY_V = 9;
inline constexpr int PAGE_UP = 116;
inline constexpr int PAGE_DOWN = 121;
inline constexpr int ESCAPE = 53;
inline constexpr int HOME = 115;
inline constexpr int END = 119;

}  // namespace platform::sim::keys
