// The curved route the agent cursor's pointer follows to a new point: a cubic Bezier curve that
// bows to one side, with an arc-length table so that it can be walked at an even speed.
#pragma once

#include <array>
#include <optional>

namespace macos::cursor_path {

struct Vec {
  double x = 0;
  double y = 0;
  friend bool operator==(const Vec&, const Vec&) = default;
};

struct Sample {
  Vec point;
  double heading = 0;  // radians
};

struct Path {
  static constexpr int STEPS = 96;

  std::array<double, STEPS + 1> lengths{};
  double total = 1;
  Vec start, c1, c2, end;

  // From `start` to `end`, bending towards the side of the previous heading when there is one.
  static Path plan(Vec start, std::optional<double> heading, Vec end);
  // The point and heading at `distance` along the curve; the point never leaves the curve.
  Sample sample(double distance) const;

  Vec at(double t) const;
};

}  // namespace macos::cursor_path
