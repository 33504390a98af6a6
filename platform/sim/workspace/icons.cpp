// The Finder's icons of files: an application's own look, drawn at 1x and 2x.
#include <algorithm>
#include <cmath>

#include "platform/workspace.h"

namespace platform::workspace {
namespace {

constexpr double POINTS = 32;
constexpr int SUBSAMPLES = 4;  // per axis, for smooth edges

// A square with rounded corners of the look's colour inside a transparent margin of a tenth of the
// side, `side` pixels wide.
std::shared_ptr<image::BitmapRep> draw(const IconLook& look, std::int64_t side) {
  const double s = static_cast<double>(side);
  const double margin = s / 10, inner = s - 2 * margin, radius = inner * 0.225;
  std::vector<std::uint8_t> rgba(static_cast<std::size_t>(side * side * 4), 0);
  // Whether a point lies inside the rounded square.
  auto inside = [&](double x, double y) {
    if (x < margin || y < margin || x > s - margin || y > s - margin) return false;
    const double cx = std::clamp(x, margin + radius, s - margin - radius);
    const double cy = std::clamp(y, margin + radius, s - margin - radius);
    return (x - cx) * (x - cx) + (y - cy) * (y - cy) <= radius * radius;
  };
  for (std::int64_t y = 0; y < side; ++y)
    for (std::int64_t x = 0; x < side; ++x) {
      int covered = 0;
      for (int j = 0; j < SUBSAMPLES; ++j)
        for (int i = 0; i < SUBSAMPLES; ++i)
          covered += inside(static_cast<double>(x) + (i + 0.5) / SUBSAMPLES, static_cast<double>(y) + (j + 0.5) / SUBSAMPLES);
      if (covered == 0) continue;
      auto* p = rgba.data() + (y * side + x) * 4;
      p[0] = look.red;
      p[1] = look.green;
      p[2] = look.blue;
      p[3] = static_cast<std::uint8_t>(std::lround(look.alpha * covered / double(SUBSAMPLES * SUBSAMPLES)));
    }
  return std::make_shared<image::BitmapRep>(side, side, std::move(rgba));
}

}  // namespace

std::shared_ptr<image::Image> icon_for_file(std::string_view path) {
  const auto bundle = bundle_at(path);
  const IconLook look = bundle ? bundle->icon : IconLook{};
  auto icon = std::make_shared<image::Image>(image::Size{POINTS, POINTS});
  for (const int scale : {1, 2}) {
    auto rep = draw(look, static_cast<std::int64_t>(POINTS) * scale);
    rep->set_size({POINTS, POINTS});
    icon->add_representation(std::move(rep));
  }
  return icon;
}

}  // namespace platform::workspace
