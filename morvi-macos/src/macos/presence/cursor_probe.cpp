// What the agent cursor asks the window server: where its window is, what lies under a point.
#include <charconv>
#include <fmt/format.h>

#include <algorithm>
#include <array>

#include "macos/presence/cursor_overlay.h"
#include "platform/process.h"
#include "platform/window_server.h"

namespace macos::cursor {
namespace {

namespace ws = platform::window_server;
using nlohmann::json;

constexpr std::size_t ENTRY_LIMIT = 5000;
constexpr std::size_t DISPLAY_LIMIT = 32;

std::optional<model::Bounds> bounds_of(const json& entry) {
  auto it = entry.find(ws::key::BOUNDS);
  if (it == entry.end() || !it->is_object()) return std::nullopt;
  std::array<double, 4> v{};
  const char* names[] = {"X", "Y", "Width", "Height"};
  for (std::size_t i = 0; i < 4; ++i) {
    auto m = it->find(names[i]);
    if (m == it->end() || !m->is_number()) return std::nullopt;
    v[i] = m->get<double>();
  }
  return model::Bounds{v[0], v[1], v[2], v[3]};
}

template <typename T>
std::optional<T> integer(const json& entry, const char* key) {
  auto it = entry.find(key);
  if (it == entry.end() || !it->is_number()) return std::nullopt;
  return it->get<T>();
}

double overlap(const model::Bounds& a, const platform::Rect& b) {
  const double w = std::min(a.x + a.width, b.x + b.width) - std::max(a.x, b.x);
  const double h = std::min(a.y + a.height, b.y + b.height) - std::max(a.y, b.y);
  return w > 0 && h > 0 ? w * h : 0;
}

}  // namespace

std::optional<model::Bounds> tracked_bounds(std::uint32_t window) {
  auto list = ws::window_list_entries_including(window);
  if (!list || !list->is_array()) return std::nullopt;
  const json* found = nullptr;
  std::size_t seen = 0;
  for (const auto& e : *list) {
    if (++seen > ENTRY_LIMIT) break;
    if (!e.is_object()) continue;
    if (integer<std::uint32_t>(e, ws::key::NUMBER) == window) {
      found = &e;
      break;
    }
  }
  if (!found) return std::nullopt;
  auto on = found->find(ws::key::IS_ON_SCREEN);
  if (on == found->end() || !on->is_boolean() || !on->get<bool>()) return std::nullopt;
  auto bounds = bounds_of(*found);
  if (!bounds) return std::nullopt;
  auto displays = ws::active_displays();
  if (!displays || displays->empty()) return bounds;
  double covered = 0;
  std::size_t n = 0;
  for (auto id : *displays) {
    if (++n > DISPLAY_LIMIT) break;
    if (auto r = ws::display_bounds(id)) covered += overlap(*bounds, *r);
  }
  const double area = bounds->width * bounds->height;
  if (area > 0 && covered < 0.05 * area) return std::nullopt;
  return bounds;
}

std::optional<Found> front_window_at(double x, double y, bool normal_only) {
  auto list = ws::window_list_entries(ws::ListOption::OnScreenOnly);
  if (!list || !list->is_array()) return std::nullopt;
  const auto self = static_cast<std::int64_t>(platform::process::self());
  std::size_t seen = 0;
  for (const auto& e : *list) {
    if (++seen > ENTRY_LIMIT) break;
    if (!e.is_object()) continue;
    auto layer = integer<std::int64_t>(e, ws::key::LAYER);
    if (!layer || (normal_only && *layer > 0)) continue;
    if (auto alpha = e.find(ws::key::ALPHA); alpha != e.end() && (!alpha->is_number() || alpha->get<double>() <= 0)) continue;
    auto b = bounds_of(e);
    if (!b || !(x >= b->x && x < b->x + b->width && y >= b->y && y < b->y + b->height)) continue;
    auto pid = integer<std::int64_t>(e, ws::key::OWNER_PID);
    if (!pid || *pid == self) continue;
    auto number = integer<std::uint32_t>(e, ws::key::NUMBER);
    if (!number) continue;
    return Found{static_cast<std::int32_t>(*pid), *number, *layer};
  }
  return std::nullopt;
}

std::optional<model::Bounds> display_at(double x, double y) {
  auto ids = ws::displays_with_point(x, y);
  if (!ids || ids->empty()) return std::nullopt;
  auto r = ws::display_bounds(ids->front());
  if (!r) return std::nullopt;
  return model::Bounds{r->x, r->y, r->width, r->height};
}

std::optional<std::uint32_t> window_directly_above(std::uint32_t window) {
  auto list = ws::window_list_entries_above(window);
  if (!list || !list->is_array()) return std::nullopt;
  const json* last = nullptr;
  std::size_t seen = 0;
  for (const auto& e : *list) {
    if (++seen > ENTRY_LIMIT) break;
    if (e.is_object() && integer<std::int64_t>(e, ws::key::LAYER) == 0) last = &e;
  }
  if (!last) return std::nullopt;
  return integer<std::uint32_t>(*last, ws::key::NUMBER);
}


std::string number(double v) {
  std::array<char, 400> buf{};
  auto [end, ec] = std::to_chars(buf.data(), buf.data() + buf.size(), v, std::chars_format::fixed);
  if (ec != std::errc{}) return fmt::format("{}", v);
  return std::string(buf.data(), end);
}

}  // namespace macos::cursor
