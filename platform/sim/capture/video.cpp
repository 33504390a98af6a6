// Stream frames in the video format the viewer pipeline asks for: '420v', video range, BT.709,
// with the content fitted into the frame and black bars around it. Rows are painted in pairs
// straight into the two planes: luma from a table per blue value, chroma from each 2 x 2 block's
// sums in integers.
#include <algorithm>
#include <array>
#include <atomic>
#include <cmath>
#include <mutex>

#include "raster.h"
#include "state.h"

namespace platform::capture::detail {
namespace {

std::uint8_t video_byte(double v) { return static_cast<std::uint8_t>(std::clamp(std::lround(v), 0L, 255L)); }

// BT.709 video-range luma of an 8-bit RGB colour, as the tables hold it.
std::uint8_t luma_of(double r, double g, double b) {
  const double l = 0.2126 * r + 0.7152 * g + 0.0722 * b;
  return video_byte(16 + 219 * l / 255);
}

// Luma by red and green (index green * 256 + red), one table per blue value, made when first
// needed and kept for the process.
class LumaTables {
 public:
  const std::uint8_t* of(std::uint8_t blue) {
    if (const auto* t = tables_[blue].load(std::memory_order_acquire)) return t;
    std::lock_guard lock(mutex_);
    if (const auto* t = tables_[blue].load(std::memory_order_relaxed)) return t;
    auto* t = new std::uint8_t[256 * 256];
    for (int g = 0; g < 256; ++g)
      for (int r = 0; r < 256; ++r) t[g * 256 + r] = luma_of(r, g, blue);
    tables_[blue].store(t, std::memory_order_release);
    return t;
  }

 private:
  std::mutex mutex_;
  std::array<std::atomic<const std::uint8_t*>, 256> tables_{};
};

LumaTables& luma_tables() {
  static auto* t = new LumaTables;  // never destroyed: stream threads may paint while the process exits
  return *t;
}

// Chroma of a block: Cb = 128 + 224 (B - L) / 1.8556 / 255 and Cr = 128 + 224 (R - L) / 1.5748 / 255
// of the block's mean colour, L = 0.2126 R + 0.7152 G + 0.0722 B. Scaled by 10000 the weights are
// whole, so each is a whole number w times 224 / (n 18556 255) (or n 15748 255) for n pixels. No
// sum of at most four 8-bit pixels lands within 2e-8 of a half, so w times that factor in 52-bit
// fixed point (an error below 2e-9) rounds as the exact value does.
constexpr int FRACTION = 52;
constexpr std::int64_t HALF_PAST_128 = std::int64_t{257} << (FRACTION - 1);

constexpr std::int64_t factor(double divisor) {
  const double f = 224.0 / divisor * static_cast<double>(std::int64_t{1} << FRACTION);
  return static_cast<std::int64_t>(f + 0.5);
}
constexpr std::array<std::int64_t, 5> CB_FACTOR{0, factor(4731780.0), factor(2 * 4731780.0), factor(3 * 4731780.0),
                                               factor(4 * 4731780.0)};
constexpr std::array<std::int64_t, 5> CR_FACTOR{0, factor(4015740.0), factor(2 * 4015740.0), factor(3 * 4015740.0),
                                               factor(4 * 4015740.0)};

// The chroma pair of four pixel words (missing pixels as 0, which adds nothing) that stand for
// `pixels` pixels.
inline void chroma_of(std::uint32_t a, std::uint32_t b, std::uint32_t c, std::uint32_t d, std::size_t pixels,
                      std::uint8_t* out) {
  constexpr std::uint32_t RED_BLUE = 0x00FF00FF;
  // Red and blue sum in separate 16-bit halves, green alone.
  const std::uint32_t rb = (a & RED_BLUE) + (b & RED_BLUE) + (c & RED_BLUE) + (d & RED_BLUE);
  const std::int64_t green = ((a >> 8) & 255) + ((b >> 8) & 255) + ((c >> 8) & 255) + ((d >> 8) & 255);
  const std::int64_t red = rb >> 16, blue = rb & 0xFFFF;
  out[0] = static_cast<std::uint8_t>((HALF_PAST_128 + (9278 * blue - 2126 * red - 7152 * green) * CB_FACTOR[pixels]) >> FRACTION);
  out[1] = static_cast<std::uint8_t>((HALF_PAST_128 + (7874 * red - 7152 * green - 722 * blue) * CR_FACTOR[pixels]) >> FRACTION);
}

// Where the content goes in a frame, in whole pixels, and its scale.
struct Placement {
  std::size_t x0 = 0, y0 = 0, x1 = 0, y1 = 0;
  double scale = 1;
};

Placement placement_of(const Scene& scene, const ContentFilter& filter, const Configuration& c, std::size_t width,
                std::size_t height) {
  const double pw = scene.content_width, ph = scene.content_height;
  double dx = 0, dy = 0, dw = static_cast<double>(width), dh = static_cast<double>(height);
  double s = 1;
  if (c.destination_rect) {
    const auto& r = *c.destination_rect;
    dx = r.x, dy = r.y, dw = r.width, dh = r.height;
    s = pw > 0 && ph > 0 ? std::min(dw / pw, dh / ph) : 1;
  } else if (c.scales_to_fit && pw > 0 && ph > 0) {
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
  return {clamp_to(dx, width), clamp_to(dy, height), clamp_to(dx + dw, width), clamp_to(dy + dh, height), s};
}

// Widened to whole chroma blocks, within the frame.
PixelRect whole_blocks(PixelRect r, std::size_t width, std::size_t height) {
  return {r.x0 & ~std::size_t{1}, r.y0 & ~std::size_t{1}, std::min(width, (r.x1 + 1) & ~std::size_t{1}),
          std::min(height, (r.y1 + 1) & ~std::size_t{1})};
}

}  // namespace

void paint_video(const Scene& scene, const ContentFilter& filter, const Configuration& configuration,
                 PixelBuffer& frame, const std::optional<Area>& only) {
  const std::size_t width = frame.width(), height = frame.height();
  const Placement at = placement_of(scene, filter, configuration, width, height);
  if (at.x1 <= at.x0 || at.y1 <= at.y0 || !(at.scale > 0)) return;  // all black, as the buffer starts
  const Raster raster(scene, filter, configuration, at.scale, at.x1 - at.x0, at.y1 - at.y0);
  PixelRect content{0, 0, at.x1 - at.x0, at.y1 - at.y0};
  if (only) content = raster.pixels_in(*only);
  if (content.empty()) return;
  const PixelRect r = whole_blocks({content.x0 + at.x0, content.y0 + at.y0, content.x1 + at.x0, content.y1 + at.y0},
                                   width, height);

  std::array<const std::uint8_t*, 256> luma{};
  for (const auto blue : raster.blues()) luma[blue] = luma_tables().of(blue);
  const std::uint8_t black = luma_of(0, 0, 0);  // around the content

  frame.lock_base_address(false);
  std::uint8_t* y_plane = frame.writable_base_address_of_plane(0);
  std::uint8_t* uv_plane = frame.writable_base_address_of_plane(1);
  const std::size_t y_row = frame.bytes_per_row_of_plane(0), uv_row = frame.bytes_per_row_of_plane(1);
  // Two rows of words; past an odd width or height a block reads black, which adds nothing to its
  // sums.
  const std::size_t n = r.x1 - r.x0;
  std::vector<std::uint32_t> pair(2 * n, 0);
  const std::size_t full_blocks = (std::min(r.x1, width & ~std::size_t{1}) - r.x0) / 2;
  for (std::size_t j = r.y0; j < r.y1; j += 2) {
    const std::size_t rows = std::min<std::size_t>(2, height - j);
    for (std::size_t t = 0; t < rows; ++t) {
      std::uint32_t* words = pair.data() + t * n;
      const std::size_t row = j + t;
      std::uint8_t* y_out = y_plane + row * y_row;
      std::fill(words, words + n, 0);
      std::fill(y_out + r.x0, y_out + r.x1, black);
      const std::size_t lo = std::max(r.x0, at.x0), hi = std::min(r.x1, at.x1);
      if (row >= at.y0 && row < at.y1 && lo < hi) {
        raster.row(row - at.y0, lo - at.x0, hi - at.x0, words + (lo - r.x0));
        raster.luma(row - at.y0, lo - at.x0, hi - at.x0, luma, y_out + lo);
      }
    }
    if (rows < 2) std::fill(pair.begin() + static_cast<std::ptrdiff_t>(n), pair.end(), 0);
    const std::uint32_t* top = pair.data();
    const std::uint32_t* bottom = top + n;
    std::uint8_t* uv_out = uv_plane + (j / 2) * uv_row + r.x0;
    const std::size_t pixels = 2 * rows;
    for (std::size_t k = 0; k < full_blocks; ++k) {
      chroma_of(top[2 * k], top[2 * k + 1], bottom[2 * k], bottom[2 * k + 1], pixels, uv_out + 2 * k);
    }
    if (r.x0 + 2 * full_blocks < r.x1) {  // the last column of an odd width
      const std::size_t k = full_blocks;
      chroma_of(top[2 * k], 0, bottom[2 * k], 0, rows, uv_out + 2 * k);
    }
  }
  frame.unlock_base_address(false);
}

}  // namespace platform::capture::detail
