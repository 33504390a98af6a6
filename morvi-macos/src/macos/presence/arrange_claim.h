// Claiming a window for an agent's batch: when the claimed window covers a window another
// session has claimed, it moves to the nearest clear spot of its display, or the agents' windows
// of that display are tiled side by side.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "model/bounds.h"
#include "model/target.h"

namespace macos::arrange {

// A window in the way (or, when tiling, any window being tiled), in global top-left points.
struct Placed {
  model::Bounds bounds;
  std::int32_t pid = 0;
  std::uint32_t window = 0;
  friend bool operator==(const Placed&, const Placed&) = default;
};

// A window and the bounds it is to take.
struct Tile {
  std::int32_t pid = 0;
  std::uint32_t window = 0;
  model::Bounds bounds;
  friend bool operator==(const Tile&, const Tile&) = default;
};

struct Origin {
  double x = 0;
  double y = 0;
  friend bool operator==(const Origin&, const Origin&) = default;
};

// Records the session's claim on the surface's window and, when that window covers another
// session's window, moves windows apart. True when a move or a tiling was attempted (the caller
// then re-reads its target). Never fails; never on the main thread.
bool claim(const std::optional<std::string>& session, const model::Surface& surface, std::uint64_t stop_generation);

// The free origin nearest to the window's own within `frame`, at least 8 points clear of every
// obstacle's side it was placed against; none when the window does not fit.
std::optional<Origin> clear_spot(const model::Bounds& window, const std::vector<Placed>& obstacles, const model::Bounds& frame);

// The visible frame (less menu bar and Dock) of the screen that is this display, in top-left
// points; asks the main thread and waits for it. None when called on the main thread.
std::optional<model::Bounds> visible_frame(const model::Bounds& display);

// Polls the window list every 50 ms, for at most 1 s, until the expected windows stand at their
// tiles or stop moving; the last poll's expected windows, in list order.
std::vector<Placed> settled(const std::vector<Tile>& expected);

}  // namespace macos::arrange
