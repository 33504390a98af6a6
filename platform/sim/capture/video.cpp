// Stream frames in the video format the viewer pipeline asks for: '420v', video range, BT.709,
// with the content fitted into the frame and black bars around it.
#include <algorithm>
#include <cmath>

#include "state.h"

namespace platform::capture::detail {
namespace {

// BT.709 video range from 8-bit RGB.
struct Ycc {
  double y, cb, cr;
};

Ycc to_ycc(double r, double g, double b) {
  const double l = 0.2126 * r + 0.7152 * g + 0.0722 * b;
  return {16 + 219 * l / 255, 128 + 224 * (b - l) / 1.8556 / 255, 128 + 224 * (r - l) / 1.5748 / 255};
}

std::uint8_t byte(double v) { return static_cast<std::uint8_t>(std::clamp(std::lround(v), 0L, 255L)); }

// The content's size in points: a window's current size (it follows resizes), else the filter's.
std::pair<double, double> content_size(const world::World& w, const ContentFilter& f, const Configuration& c) {
  if (f.kind == ContentFilter::Kind::Window) {
    if (f.window) {
      if (const auto* win = world::find_window(w, f.window->window_id)) return {win->bounds.width, win->bounds.height};
      return {f.window->frame.width, f.window->frame.height};
    }
    return {f.content_rect.width, f.content_rect.height};
  }
  if (c.source_rect) return {c.source_rect->width, c.source_rect->height};
  return {f.content_rect.width, f.content_rect.height};
}

}  // namespace

std::shared_ptr<PixelBuffer> make_video_frame(const ContentFilter& filter, const Configuration& configuration) {
  const auto [width, height] = picture_size(filter, configuration);
  const world::World w = world::snapshot();
  const auto [pw, ph] = content_size(w, filter, configuration);

  // Where the content goes, in whole pixels, and its scale.
  double dx = 0, dy = 0, dw = static_cast<double>(width), dh = static_cast<double>(height);
  double s = 1;
  if (configuration.destination_rect) {
    const auto& r = *configuration.destination_rect;
    dx = r.x, dy = r.y, dw = r.width, dh = r.height;
    s = pw > 0 && ph > 0 ? std::min(dw / pw, dh / ph) : 1;
  } else if (configuration.scales_to_fit && pw > 0 && ph > 0) {
    s = std::min(static_cast<double>(width) / pw, static_cast<double>(height) / ph);
    dw = pw * s, dh = ph * s;
    dx = (static_cast<double>(width) - dw) / 2, dy = (static_cast<double>(height) - dh) / 2;
  } else {
    s = filter.point_pixel_scale > 0 ? filter.point_pixel_scale : 1;
    dw = pw * s, dh = ph * s;
  }
  auto clamp_to = [](double v, std::size_t hi) {
    return static_cast<std::size_t>(std::clamp(std::lround(v), 0L, static_cast<long>(hi)));
  };
  const std::size_t x0 = clamp_to(dx, width), y0 = clamp_to(dy, height);
  const std::size_t x1 = clamp_to(dx + dw, width), y1 = clamp_to(dy + dh, height);

  // The content in BGRA over black, then converted.
  const std::size_t rgb_stride = width * 4;
  std::vector<std::uint8_t> rgb(rgb_stride * height, 0);
  if (x1 > x0 && y1 > y0 && s > 0) {
    const std::size_t cw = x1 - x0, ch = y1 - y0;
    std::vector<std::uint8_t> part(cw * 4 * ch);
    compose_at(w, filter, configuration, s, cw, ch, part.data(), cw * 4);
    for (std::size_t j = 0; j < ch; ++j) {
      std::copy_n(part.data() + j * cw * 4, cw * 4, rgb.data() + (y0 + j) * rgb_stride + x0 * 4);
    }
  }

  auto buffer = new_420v(std::max<std::size_t>(width, 1), std::max<std::size_t>(height, 1));
  buffer->lock_base_address(false);
  auto* luma = buffer->writable_base_address_of_plane(0);
  auto* chroma = buffer->writable_base_address_of_plane(1);
  const std::size_t luma_row = buffer->bytes_per_row_of_plane(0), chroma_row = buffer->bytes_per_row_of_plane(1);
  for (std::size_t j = 0; j < height; ++j) {
    const auto* src = rgb.data() + j * rgb_stride;
    for (std::size_t i = 0; i < width; ++i) {
      const auto* px = src + i * 4;
      luma[j * luma_row + i] = byte(to_ycc(px[2], px[1], px[0]).y);
    }
  }
  for (std::size_t j = 0; j < (height + 1) / 2; ++j) {
    for (std::size_t i = 0; i < (width + 1) / 2; ++i) {
      double r = 0, g = 0, b = 0;
      int n = 0;
      for (std::size_t yy = 2 * j; yy < std::min(2 * j + 2, height); ++yy) {
        for (std::size_t xx = 2 * i; xx < std::min(2 * i + 2, width); ++xx) {
          const auto* px = rgb.data() + yy * rgb_stride + xx * 4;
          b += px[0], g += px[1], r += px[2];
          ++n;
        }
      }
      const auto c = to_ycc(r / n, g / n, b / n);
      chroma[j * chroma_row + 2 * i] = byte(c.cb);
      chroma[j * chroma_row + 2 * i + 1] = byte(c.cr);
    }
  }
  buffer->unlock_base_address(false);
  return buffer;
}

}  // namespace platform::capture::detail
