// The compositor: paints what a content filter shows of the world, in the pattern of the
// simulated desktop, as BGRA pixels.
#include <algorithm>
#include <cmath>
#include <cstring>

#include "raster.h"
#include "state.h"

namespace platform::capture::detail {

double usable_scale(float scale) { return scale > 0 && std::isfinite(scale) ? static_cast<double>(scale) : 1.0; }

std::size_t padded_row(std::size_t width) { return (width * 4 + 64 + 63) / 64 * 64; }

std::pair<std::size_t, std::size_t> picture_size(const ContentFilter& f, const Configuration& c) {
  if (c.width > 0 && c.height > 0) return {c.width, c.height};
  const double s = usable_scale(f.point_pixel_scale);
  Rect r = f.content_rect;
  if (f.kind != ContentFilter::Kind::Window && c.source_rect) r = *c.source_rect;
  auto side = [&](double points) { return static_cast<std::size_t>(std::max(1.0, std::round(points * s))); };
  return {side(r.width), side(r.height)};
}

void compose(const Scene& scene, const ContentFilter& f, const Configuration& c, std::size_t width, std::size_t height,
             std::uint8_t* out, std::size_t stride, const std::optional<Area>& only) {
  const Raster raster(scene, f, c, usable_scale(f.point_pixel_scale), width, height);
  const PixelRect r = only ? raster.pixels_in(*only) : PixelRect{0, 0, width, height};
  if (r.empty()) return;
  std::vector<std::uint32_t> words(r.x1 - r.x0);
  for (std::size_t j = r.y0; j < r.y1; ++j) {
    raster.row(j, r.x0, r.x1, words.data());
    std::memcpy(out + j * stride + r.x0 * 4, words.data(), words.size() * 4);
  }
}

}  // namespace platform::capture::detail
