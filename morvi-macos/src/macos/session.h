// Whether the person could see what the server does: the login session must be the one on the
// console, the displays concerned awake and the screen unlocked. Asked afresh on every call.
#pragma once

#include <cstdint>
#include <optional>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "error.h"
#include "model/target.h"

namespace macos::session {

inline constexpr std::size_t MAX_DISPLAYS = 16;

inline constexpr std::string_view ON_CONSOLE_KEY = "kCGSSessionOnConsoleKey";
inline constexpr std::string_view SCREEN_LOCKED_KEY = "CGSSessionScreenIsLocked";

// Nothing when attended for `place` (nullptr: the whole Mac), else `no_session`, `switched_out`,
// `display_asleep` or `locked` with a sentence for the agent. Safe from any thread.
Result<void> attended(const model::Surface* place);

// Every online display (at most 16), or only the main display when the list is empty or fails.
std::vector<std::uint32_t> online_displays();

// A session dictionary flag: a boolean, or a number read as a signed 64-bit integer (not 0 is
// true); anything else, or no such key, is absent.
std::optional<bool> flag(const nlohmann::json& dictionary, std::string_view key);

}  // namespace macos::session
