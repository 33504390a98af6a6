#include "macos/presence/arrange_claim.h"

#include <algorithm>
#include <cctype>
#include <chrono>
#include <compare>
#include <cmath>
#include <condition_variable>
#include <cstdio>
#include <functional>
#include <memory>
#include <mutex>
#include <string_view>
#include <utility>

#include <fmt/format.h>

#include "macos/ax/place.h"
#include "macos/ax/windows.h"
#include "macos/input/records.h"
#include "macos/input/tap.h"
#include "macos/presence/arrange.h"
#include "macos/trace.h"
#include "platform/clock.h"
#include "platform/run_loop.h"
#include "platform/screens.h"
#include "platform/window_server.h"

namespace macos::arrange {
namespace {

using namespace std::chrono_literals;

constexpr double GAP = 8;                // points kept between windows set side by side
constexpr double LEAST_OVERLAP = 0.08;   // share of the smaller window; at or below it nothing moves
constexpr double NARROWEST_TILE = 400;   // points
constexpr double SLACK = 1;              // points a landed window may be off its tile
constexpr auto SETTLE_FOR = 1s;
constexpr auto SETTLE_POLL = 50ms;

// Undoes PLACING's count on every way out of a claim.
struct Counted {
  Counted() { PLACING.fetch_add(1); }
  ~Counted() { PLACING.fetch_sub(1); }
  Counted(const Counted&) = delete;
  Counted& operator=(const Counted&) = delete;
};

// One "debug: arrange[...]" line on standard error, written at once so lines never interleave.
template <typename... Args>
void debug_line(std::string_view session, fmt::format_string<Args...> format, Args&&... args) {
  std::string line = fmt::format("debug: arrange[{}]: ", trace::escaped(session));
  line += fmt::format(format, std::forward<Args>(args)...);
  line += '\n';
  std::fwrite(line.data(), 1, line.size(), stderr);
  std::fflush(stderr);
}

double area(const model::Bounds& b) { return b.width * b.height; }

double shared_area(const model::Bounds& a, const model::Bounds& b) {
  const double w = std::min(a.x + a.width, b.x + b.width) - std::max(a.x, b.x);
  const double h = std::min(a.y + a.height, b.y + b.height) - std::max(a.y, b.y);
  return w > 0 && h > 0 ? w * h : 0;
}

double overlap_of(const model::Bounds& target, const std::vector<Placed>& obstacles) {
  double most = 0;
  for (const auto& o : obstacles) {
    const double shared = shared_area(target, o.bounds);
    if (shared <= 0) continue;
    most = std::max(most, shared / std::min(area(target), area(o.bounds)));
  }
  return most;
}

bool holds(const model::Bounds& d, double x, double y) { return x >= d.x && y >= d.y && x < d.x + d.width && y < d.y + d.height; }

// The bounds of the first active display holding the point, as the system lists them.
std::optional<model::Bounds> display_at(const std::vector<model::Bounds>& displays, double x, double y) {
  for (const auto& d : displays)
    if (holds(d, x, y)) return d;
  return std::nullopt;
}

std::vector<model::Bounds> active_displays() {
  std::vector<model::Bounds> out;
  const auto ids = platform::window_server::active_displays();
  if (!ids) return out;
  for (const auto id : *ids) {
    if (const auto r = platform::window_server::display_bounds(id)) out.push_back({r->x, r->y, r->width, r->height});
  }
  return out;
}

std::string upper_camel(std::string_view snake) {
  std::string out;
  bool up = true;
  for (const char c : snake) {
    if (c == '_') {
      up = true;
      continue;
    }
    out += up ? static_cast<char>(std::toupper(static_cast<unsigned char>(c))) : c;
    up = false;
  }
  return out;
}

std::string text(const model::Bounds& b) { return fmt::format("[{}, {}, {}, {}]", b.x, b.y, b.width, b.height); }

std::string text(const std::vector<Placed>& list) {
  std::string out = "[";
  for (std::size_t i = 0; i < list.size(); ++i) {
    if (i > 0) out += ", ";
    out += fmt::format("{} {}", list[i].window, text(list[i].bounds));
  }
  return out + "]";
}

const Placed* find_placed(const std::vector<Placed>& list, std::int32_t pid, std::uint32_t window) {
  const auto it = std::find_if(list.begin(), list.end(), [&](const Placed& p) { return p.pid == pid && p.window == window; });
  return it == list.end() ? nullptr : &*it;
}

// What one frame write came to.
enum class Wrote : std::uint8_t { Done, Refused, Failed };
struct Write {
  Wrote outcome = Wrote::Done;
  std::optional<error::Error> error;
};

// Writes a window's frame through accessibility, each attribute under WRITING and only while
// `allowed` says so.
Write write_frame(const Tile& tile, bool with_size, const std::function<bool()>& allowed) {
  const ax::PlaceGate gate = [&]() -> std::optional<std::unique_lock<std::mutex>> {
    std::unique_lock lock(WRITING);
    if (!allowed()) return std::nullopt;
    return lock;
  };
  std::optional<platform::ax::Size> size;
  if (with_size) size = platform::ax::Size{tile.bounds.width, tile.bounds.height};
  const auto r = ax::place(tile.pid, tile.window, size, platform::ax::Point{tile.bounds.x, tile.bounds.y}, gate);
  if (!r) return {Wrote::Failed, r.error()};
  return {*r ? Wrote::Done : Wrote::Refused, std::nullopt};
}

struct Claiming {
  std::string session;
  std::uint64_t generation = 0;
  model::Target target;  // with its live bounds
  const input::Placing& placing;

  bool stopped() const { return input::STOPS.load() != generation; }
};

bool move_apart(const Claiming& c, const std::vector<Placed>& obstacles, double overlap, const model::Bounds& frame);
bool tile(const Claiming& c, const std::vector<Placed>& obstacles, double overlap, const model::Bounds& frame);

}  // namespace

std::optional<Origin> clear_spot(const model::Bounds& w, const std::vector<Placed>& obstacles, const model::Bounds& f) {
  if (w.width > f.width || w.height > f.height) return std::nullopt;
  const auto clamp = [](double v, double lo, double hi) { return std::min(std::max(v, lo), hi); };
  std::vector<double> xs;
  std::vector<double> ys;
  for (const auto& o : obstacles) {
    const auto& p = o.bounds;
    xs.push_back(p.x + p.width + GAP);
    xs.push_back(p.x - GAP - w.width);
    ys.push_back(p.y + p.height + GAP);
    ys.push_back(p.y - GAP - w.height);
  }
  xs.insert(xs.end(), {w.x, f.x, f.x + f.width - w.width});
  ys.insert(ys.end(), {w.y, f.y, f.y + f.height - w.height});
  for (auto& x : xs) x = clamp(x, f.x, f.x + f.width - w.width);
  for (auto& y : ys) y = clamp(y, f.y, f.y + f.height - w.height);

  const auto free = [&](double x, double y) {
    return std::none_of(obstacles.begin(), obstacles.end(), [&](const Placed& o) {
      const auto& p = o.bounds;
      return x + w.width > p.x + SLACK && x + SLACK < p.x + p.width && y + w.height > p.y + SLACK && y + SLACK < p.y + p.height;
    });
  };
  std::optional<Origin> best;
  double nearest = 0;
  for (const double x : xs) {
    for (const double y : ys) {
      if (!free(x, y)) continue;
      const double d = std::hypot(x - w.x, y - w.y);
      if (!best || d < nearest) {
        best = Origin{x, y};
        nearest = d;
      }
    }
  }
  return best;
}

std::optional<model::Bounds> visible_frame(const model::Bounds& display) {
  // The answer comes from the main thread; asking it from there would wait on itself for ever.
  if (platform::is_main_thread()) return std::nullopt;
  struct Slot {
    std::mutex mutex;
    std::condition_variable done;
    bool answered = false;
    std::optional<model::Bounds> frame;
  };
  auto slot = std::make_shared<Slot>();
  platform::main_queue::post([slot, display] {
    std::optional<model::Bounds> frame;
    if (platform::is_main_thread()) {
      const auto screens = platform::screens::screens();
      if (!screens.empty()) {
        const double h = screens.front().frame.height;
        for (const auto& s : screens) {
          const auto& f = s.frame;
          if (std::abs(f.x - display.x) <= SLACK && std::abs(h - f.y - f.height - display.y) <= SLACK &&
              std::abs(f.width - display.width) <= SLACK && std::abs(f.height - display.height) <= SLACK) {
            const auto& v = s.visible_frame;
            frame = model::Bounds{v.x, h - v.y - v.height, v.width, v.height};
            break;
          }
        }
      }
    }
    std::lock_guard lock(slot->mutex);
    slot->frame = frame;
    slot->answered = true;
    slot->done.notify_all();
  });
  std::unique_lock lock(slot->mutex);
  slot->done.wait(lock, [&] { return slot->answered; });
  return slot->frame;
}

std::vector<Placed> settled(const std::vector<Tile>& expected) {
  std::vector<Placed> kept;
  if (expected.empty()) return kept;
  const auto deadline = platform::clock::now() + SETTLE_FOR;
  std::optional<std::vector<Placed>> previous;
  for (;;) {
    kept.clear();
    if (auto list = windows::on_screen()) {
      for (const auto& w : *list) {
        const bool wanted = std::any_of(expected.begin(), expected.end(),
                                        [&](const Tile& t) { return t.pid == w.pid && t.window == w.number; });
        if (wanted) kept.push_back({w.bounds, w.pid, w.number});
      }
    }
    const bool landed = std::all_of(expected.begin(), expected.end(), [&](const Tile& t) {
      const auto* p = find_placed(kept, t.pid, t.window);
      return p && std::abs(p->bounds.x - t.bounds.x) <= SLACK && std::abs(p->bounds.y - t.bounds.y) <= SLACK &&
             std::abs(p->bounds.width - t.bounds.width) <= SLACK && std::abs(p->bounds.height - t.bounds.height) <= SLACK;
    });
    if (landed || (previous && *previous == kept) || platform::clock::now() >= deadline) return kept;
    previous = kept;
    platform::clock::sleep_until(std::min(platform::clock::now() + SETTLE_POLL, deadline));
  }
}

bool claim(const std::optional<std::string>& session, const model::Surface& surface, std::uint64_t stop_generation) {
  const Counted counted;
  if (!session) return false;
  const model::Target* target = surface.target();
  std::vector<std::pair<std::int32_t, std::uint32_t>> others;
  {
    auto& c = claims();
    std::lock_guard lock(c.mutex);
    if (input::STOPS.load() != stop_generation) return false;
    std::erase_if(c.list, [&](const Claim& claim) { return claim.session == *session; });
    if (!target) return false;
    c.list.push_back({*session, stop_generation, target->pid, target->window_id});
    for (const auto& claim : c.list) {
      if (claim.pid != target->pid || claim.window != target->window_id) others.emplace_back(claim.pid, claim.window);
    }
  }
  std::sort(others.begin(), others.end());
  others.erase(std::unique(others.begin(), others.end()), others.end());
  if (others.empty()) return false;

  std::vector<std::uint32_t> watched;
  for (const auto& o : others) watched.push_back(o.second);
  watched.push_back(target->window_id);
  const auto placing = input::placing(watched);

  const auto listed = windows::on_screen();
  if (!listed) return false;
  const auto live = std::find_if(listed->begin(), listed->end(), [&](const windows::WindowInfo& w) {
    return w.pid == target->pid && w.number == target->window_id;
  });
  if (live == listed->end()) return false;
  const auto displays = active_displays();
  const auto centre = [](const model::Bounds& b) { return std::pair{b.x + b.width / 2, b.y + b.height / 2}; };
  const auto [cx, cy] = centre(live->bounds);
  const auto display = display_at(displays, cx, cy);
  if (!display) return false;

  std::vector<Placed> obstacles;
  for (const auto& w : *listed) {
    if (!std::binary_search(others.begin(), others.end(), std::pair{w.pid, w.number})) continue;
    const auto [x, y] = centre(w.bounds);
    if (display_at(displays, x, y) != display) continue;
    obstacles.push_back({w.bounds, w.pid, w.number});
  }
  const double overlap = overlap_of(live->bounds, obstacles);
  if (overlap <= LEAST_OVERLAP) return false;

  model::Target moving = *target;
  moving.bounds = live->bounds;
  const Claiming c{*session, stop_generation, moving, placing};
  if (placing.touched(moving.window_id, moving.pid)) {
    trace::line("arrange: window {} overlaps another agent's window but the person used it within the pause window",
                moving.window_id);
    return false;
  }
  const auto frame = visible_frame(*display);
  if (!frame) {
    trace::line("arrange: window {} overlaps another agent's window but its display has no visible frame", moving.window_id);
    return false;
  }
  if (move_apart(c, obstacles, overlap, *frame)) return true;
  return tile(c, obstacles, overlap, *frame);
}

namespace {

// Moves the target to the nearest clear spot; false when there is none.
bool move_apart(const Claiming& c, const std::vector<Placed>& obstacles, double overlap, const model::Bounds& frame) {
  const auto& from = c.target.bounds;
  const auto spot = clear_spot(from, obstacles, frame);
  if (!spot) return false;
  const Tile tile{c.target.pid, c.target.window_id, {spot->x, spot->y, from.width, from.height}};
  const auto wrote = write_frame(tile, false, [&] { return !c.stopped() && !c.placing.touched(tile.window, tile.pid); });
  std::string outcome = "ok";
  std::string landed = "none";
  if (wrote.outcome == Wrote::Refused) {
    outcome = c.stopped() ? "stopped" : "held for the person";
  } else if (wrote.outcome == Wrote::Failed) {
    outcome = fmt::format("{}: {}", upper_camel(error::wire_name(wrote.error->code)), wrote.error->context);
  } else if (!c.stopped()) {
    const auto after = settled({tile});
    if (const auto* p = find_placed(after, tile.pid, tile.window)) landed = text(p->bounds);
  }
  debug_line(c.session, "window {} overlapped {}% of another agent's window; moved from [{}, {}] to [{}, {}]: {}; landed {}",
             tile.window, std::lround(overlap * 100), from.x, from.y, spot->x, spot->y, outcome, landed);
  return true;
}

// Sets the target and the windows in its way side by side across the frame; false when nothing
// was attempted.
bool tile(const Claiming& c, const std::vector<Placed>& obstacles, double overlap, const model::Bounds& frame) {
  std::vector<Placed> all = obstacles;
  all.push_back({c.target.bounds, c.target.pid, c.target.window_id});
  std::sort(all.begin(), all.end(), [](const Placed& a, const Placed& b) {
    const double ax = a.bounds.x + a.bounds.width / 2;
    const double bx = b.bounds.x + b.bounds.width / 2;
    if (const auto order = std::strong_order(ax, bx); order != 0) return order < 0;
    return std::pair{a.pid, a.window} < std::pair{b.pid, b.window};
  });
  for (const auto& p : all) {
    if (c.placing.touched(p.window, p.pid)) {
      trace::line("arrange: tiling around window {} waits because the person used window {}", c.target.window_id, p.window);
      return false;
    }
  }
  const auto n = all.size();
  const double width = std::floor((frame.width - GAP * static_cast<double>(n - 1)) / static_cast<double>(n));
  if (width < NARROWEST_TILE) {
    debug_line(c.session, "window {} overlaps another agent's window and {} windows do not fit side by side on this display",
               c.target.window_id, n);
    return false;
  }
  std::vector<Tile> tiles;
  for (std::size_t i = 0; i < n; ++i) {
    tiles.push_back({all[i].pid, all[i].window,
                     {frame.x + (width + GAP) * static_cast<double>(i), frame.y, width, frame.height}});
  }

  // Once the person is seen on any tiled window, nothing more is written in this tiling.
  bool person_seen = false;
  const auto allowed = [&] {
    if (c.stopped() || person_seen) return false;
    for (const auto& p : all) {
      if (c.placing.touched(p.window, p.pid)) {
        person_seen = true;
        return false;
      }
    }
    return true;
  };
  std::vector<Tile> recorded;
  bool refused = false;
  for (const auto& t : tiles) {
    const auto wrote = write_frame(t, true, allowed);
    if (wrote.outcome == Wrote::Refused) {
      refused = true;
      break;
    }
    recorded.push_back(t);
    if (wrote.outcome == Wrote::Failed) debug_line(c.session, "tiling window {} failed: {}", t.window, wrote.error->context);
  }
  auto landed = settled(recorded);
  if (!refused && !c.stopped()) {
    bool moved_again = false;
    for (const auto& t : recorded) {
      const auto* p = find_placed(landed, t.pid, t.window);
      if (!p || (std::abs(p->bounds.x - t.bounds.x) <= SLACK && std::abs(p->bounds.y - t.bounds.y) <= SLACK)) continue;
      const auto wrote = write_frame(t, false, allowed);
      if (wrote.outcome == Wrote::Refused) {
        refused = true;
        break;
      }
      moved_again = true;
      if (wrote.outcome == Wrote::Failed) debug_line(c.session, "moving tiled window {} failed: {}", t.window, wrote.error->context);
    }
    if (moved_again) landed = settled(recorded);
  }
  if (refused || c.stopped()) {
    debug_line(c.session, "{}, so tiling around window {} stopped after {} of {} windows",
               c.stopped() ? "stop was acknowledged" : "the person used a tiled window", c.target.window_id, recorded.size(),
               tiles.size());
  }
  for (const auto& p : all) {
    const auto* now = find_placed(landed, p.pid, p.window);
    if (!now || (now->bounds.width == p.bounds.width && now->bounds.height == p.bounds.height)) continue;
    record_resized({{p.bounds.width, p.bounds.height}, {now->bounds.width, now->bounds.height}, p.pid, p.window});
  }
  debug_line(c.session, "window {} overlapped {}% of another agent's window; tiled {} windows {} wide in [{}, {}, {}, {}]; landed {}",
             c.target.window_id, std::lround(overlap * 100), n, width, frame.x, frame.y, frame.width, frame.height, text(landed));
  return true;
}

}  // namespace

}  // namespace macos::arrange
