// The command line of morvi-macos: the server, the keep-awake loop, or its clean-up.
#pragma once

#include <string>
#include <variant>
#include <vector>

#include "error.h"

namespace macos::command_line {

struct Server {
  std::string socket;
};
struct KeepAwake {};
struct KeepAwakeClear {};

using Mode = std::variant<Server, KeepAwake, KeepAwakeClear>;

inline constexpr const char* USAGE = "Usage: morvi-macos --socket <path> | morvi-macos keep-awake [--clear]";

// The arguments after the program's name. Every refusal is `bad_params`.
Result<Mode> parse(const std::vector<std::string>& args);

}  // namespace macos::command_line
