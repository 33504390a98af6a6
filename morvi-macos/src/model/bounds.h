// A rectangle in points, the geometry of every window, node and screenshot.
#pragma once

#include <string>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "params/params.h"

namespace model {

struct Bounds {
  double x = 0;
  double y = 0;
  double width = 0;
  double height = 0;

  // Whether this rectangle is a hairline (at most 1 point high or wide) lying on or past an edge
  // of `outer`; such nodes are left out of a walk.
  bool pinned(const Bounds& outer) const;

  // The four keys `x`, `y`, `width`, `height`, all required, each any JSON number; or an array of
  // the four.
  static params::Read<Bounds> read(const nlohmann::json& value);

  friend bool operator==(const Bounds&, const Bounds&) = default;
};

// {"height":..,"width":..,"x":..,"y":..}; a value that is not finite is written as null.
nlohmann::json to_json(const Bounds& bounds);
void to_json(nlohmann::json& out, const Bounds& bounds);
// Compact text with the keys in declaration order, appended to `out`.
void write_compact(std::string& out, const Bounds& bounds);
// "Bounds { x: 0.0, y: 25.0, width: 800.0, height: 600.0 }", for trace lines.
std::string to_string(const Bounds& bounds);

// The record readers of this module word null as "unit value"; each reader entry installs that.
inline constexpr std::string_view NULL_WORD = params::UNIT_VALUE;

}  // namespace model

template <>
struct fmt::formatter<model::Bounds> : fmt::formatter<std::string_view> {
  auto format(const model::Bounds& b, fmt::format_context& ctx) const {
    return fmt::formatter<std::string_view>::format(model::to_string(b), ctx);
  }
};
