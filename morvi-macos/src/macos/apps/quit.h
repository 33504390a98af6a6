// Quitting applications: the `quit` method presses the application's own Quit menu command, as
// the person would, so that it can save and close its documents; when there is none, or the
// application still runs after a grace period, it gets SIGTERM. A pid taken over by a new process
// meanwhile counts as exited and is never signalled.
#pragma once

#include <cstdint>
#include <optional>

#include <nlohmann/json.hpp>

#include "error.h"
#include "macos/ax/live.h"
#include "params/params.h"

namespace macos::quit {

struct QuitParams {
  std::int32_t pid = 0;
};

params::Read<QuitParams> read_params(const nlohmann::json& value);

// {"exited": bool}, or `stale_target` when the pid names no running process, or `internal` when
// SIGTERM fails for another reason than the process being gone. Blocks for up to 5 s.
Result<nlohmann::json> quit(std::int32_t pid);

// SIGTERM to the process, unless its pid no longer belongs to the process that started at
// `started` (ms): false then, and nothing is sent. A process that vanished meanwhile is no error;
// any other failure of the signal is `internal`.
Result<bool> signal_if_same(std::int32_t pid, std::int64_t started);

// The menu item whose key equivalent is Command-Q alone, looked for in the application's menu bar
// (bar items, their menus, the menus' items; the first 256 of each). None without a menu bar;
// an accessibility error stops the search.
Result<std::optional<ax::Live>> find_quit_item(const ax::Live& app);

}  // namespace macos::quit
