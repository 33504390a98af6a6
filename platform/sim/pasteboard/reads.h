// What simulated applications read of the general pasteboard.
#pragma once

#include <optional>
#include <string>
#include <string_view>

#include "platform/world.h"

namespace platform::sim::pasteboard {

// Counts a call of the pasteboard for the writers waiting for it (world::PasteboardWriter); those
// whose turn it is write now.
void count_call(world::World& w, std::string_view call);

// An application reading the pasteboard's plain text to paste it, under the world's lock: the
// change count does not move; another process waiting for the "paste" call writes right after.
std::optional<std::string> read_for_paste(world::World& w);

}  // namespace platform::sim::pasteboard
