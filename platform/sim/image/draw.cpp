// Drawing images into bitmaps, and PNG encoding, as the toolkit does them for a bitmap
// representation and its graphics context.
#include <png.h>

#include <algorithm>
#include <array>
#include <cmath>
#include <exception>

#include "platform/faults.h"
#include "platform/image.h"

namespace platform::image {
namespace {

constexpr std::int64_t MOST_PIXELS = 1 << 24;

thread_local std::shared_ptr<GraphicsContext> current;
thread_local std::vector<std::shared_ptr<GraphicsContext>> saved;

using Premultiplied = std::array<double, 4>;  // r, g, b, a in 0..1, colour times alpha

Premultiplied texel(const BitmapRep& rep, std::int64_t x, std::int64_t y) {
  x = std::clamp<std::int64_t>(x, 0, rep.pixels_wide() - 1);
  y = std::clamp<std::int64_t>(y, 0, rep.pixels_high() - 1);
  const auto* p = rep.rgba().data() + (y * rep.pixels_wide() + x) * 4;
  const double a = p[3] / 255.0;
  return {p[0] / 255.0 * a, p[1] / 255.0 * a, p[2] / 255.0 * a, a};
}

// The mean over the source area [x0, x1) x [y0, y1) in pixels, each pixel weighted by its overlap.
Premultiplied area(const BitmapRep& rep, double x0, double y0, double x1, double y1) {
  Premultiplied sum{};
  double weight = 0;
  for (auto y = static_cast<std::int64_t>(std::floor(y0)); static_cast<double>(y) < y1; ++y) {
    const double wy = std::min<double>(static_cast<double>(y) + 1, y1) - std::max<double>(static_cast<double>(y), y0);
    for (auto x = static_cast<std::int64_t>(std::floor(x0)); static_cast<double>(x) < x1; ++x) {
      const double wx = std::min<double>(static_cast<double>(x) + 1, x1) - std::max<double>(static_cast<double>(x), x0);
      const auto t = texel(rep, x, y);
      for (int c = 0; c < 4; ++c) sum[c] += t[c] * wx * wy;
      weight += wx * wy;
    }
  }
  if (weight > 0)
    for (auto& c : sum) c /= weight;
  return sum;
}

Premultiplied bilinear(const BitmapRep& rep, double x, double y) {
  const double fx = x - 0.5, fy = y - 0.5;
  const auto x0 = static_cast<std::int64_t>(std::floor(fx)), y0 = static_cast<std::int64_t>(std::floor(fy));
  const double tx = fx - static_cast<double>(x0), ty = fy - static_cast<double>(y0);
  const auto a = texel(rep, x0, y0), b = texel(rep, x0 + 1, y0), c = texel(rep, x0, y0 + 1), d = texel(rep, x0 + 1, y0 + 1);
  Premultiplied out{};
  for (int k = 0; k < 4; ++k)
    out[k] = (a[k] * (1 - tx) + b[k] * tx) * (1 - ty) + (c[k] * (1 - tx) + d[k] * tx) * ty;
  return out;
}

std::uint8_t byte(double v) { return static_cast<std::uint8_t>(std::lround(std::clamp(v, 0.0, 1.0) * 255.0)); }

const BitmapRep* representation_for(const Image& image, double pixels_wide, double pixels_high) {
  const BitmapRep* best = nullptr;
  const BitmapRep* largest = nullptr;
  for (const auto& rep : image.representations()) {
    if (!rep || rep->pixels_wide() <= 0 || rep->pixels_high() <= 0) continue;
    if (!largest || rep->pixels_wide() > largest->pixels_wide()) largest = rep.get();
    const bool enough = static_cast<double>(rep->pixels_wide()) >= pixels_wide &&
                        static_cast<double>(rep->pixels_high()) >= pixels_high;
    if (enough && (!best || rep->pixels_wide() < best->pixels_wide())) best = rep.get();
  }
  return best ? best : largest;
}

}  // namespace

std::shared_ptr<BitmapRep> bitmap_create(const BitmapFormat& f) {
  if (faults::check("bitmap_create")) return nullptr;
  const bool drawable = f.bits_per_sample == 8 && f.samples_per_pixel == 4 && f.has_alpha && !f.planar &&
                        f.color_space == DEVICE_RGB && (f.bytes_per_row == 0 || f.bytes_per_row == f.pixels_wide * 4) &&
                        (f.bits_per_pixel == 0 || f.bits_per_pixel == 32);
  if (!drawable || f.pixels_wide <= 0 || f.pixels_high <= 0 || f.pixels_wide > MOST_PIXELS / f.pixels_high)
    return nullptr;
  return std::make_shared<BitmapRep>(f.pixels_wide, f.pixels_high,
                                     std::vector<std::uint8_t>(static_cast<std::size_t>(f.pixels_wide * f.pixels_high * 4)));
}

std::shared_ptr<GraphicsContext> graphics_context_for(std::shared_ptr<BitmapRep> bitmap) {
  if (faults::check("bitmap_context") || !bitmap) return nullptr;
  return std::make_shared<GraphicsContext>(std::move(bitmap));
}

void save_graphics_state() { saved.push_back(current); }

void restore_graphics_state() {
  if (saved.empty()) return;
  current = std::move(saved.back());
  saved.pop_back();
}

void set_current_context(std::shared_ptr<GraphicsContext> context) { current = std::move(context); }
std::shared_ptr<GraphicsContext> current_context() { return current; }

void draw(const Image& image, const Rect& into, const Rect& from, Compositing operation, double fraction) {
  if (!current || into.width <= 0 || into.height <= 0) return;
  auto& dest = current->bitmap();
  const Rect whole{0, 0, image.size().width, image.size().height};
  const Rect src = from.width > 0 && from.height > 0 ? from : whole;
  if (src.width <= 0 || src.height <= 0) return;
  const auto* rep = representation_for(image, into.width, into.height);
  if (!rep) return;
  // Image points to the representation's pixels.
  const double sx = static_cast<double>(rep->pixels_wide()) / image.size().width;
  const double sy = static_cast<double>(rep->pixels_high()) / image.size().height;
  // Source pixels per destination pixel.
  const double kx = src.width * sx / into.width, ky = src.height * sy / into.height;
  const auto mode = current->interpolation();
  const std::int64_t width = dest.pixels_wide(), height = dest.pixels_high();
  auto& out = dest.rgba();
  for (std::int64_t row = 0; row < height; ++row) {
    // The context's y grows upwards from the bottom row; the bitmap's rows run top down, as do the
    // image's.
    const double y = static_cast<double>(height - 1 - row) + 0.5;
    if (y < into.y || y >= into.y + into.height) continue;
    const double v = (into.y + into.height - y) * ky + (image.size().height - src.y - src.height) * sy;
    for (std::int64_t col = 0; col < width; ++col) {
      const double x = static_cast<double>(col) + 0.5;
      if (x < into.x || x >= into.x + into.width) continue;
      const double u = (x - into.x) * kx + src.x * sx;
      Premultiplied p;
      if (mode == Interpolation::None) {
        p = texel(*rep, static_cast<std::int64_t>(std::floor(u)), static_cast<std::int64_t>(std::floor(v)));
      } else if (kx > 1 || ky > 1) {
        p = area(*rep, u - std::max(kx, 1.0) / 2, v - std::max(ky, 1.0) / 2, u + std::max(kx, 1.0) / 2,
                 v + std::max(ky, 1.0) / 2);
      } else {
        p = bilinear(*rep, u, v);
      }
      for (auto& c : p) c *= std::clamp(fraction, 0.0, 1.0);
      auto* d = out.data() + (row * width + col) * 4;
      if (operation == Compositing::SourceOver) {
        const double da = d[3] / 255.0;
        for (int c = 0; c < 3; ++c) p[c] += d[c] / 255.0 * da * (1 - p[3]);
        p[3] += da * (1 - p[3]);
      }
      for (int c = 0; c < 3; ++c) d[c] = p[3] > 0 ? byte(p[c] / p[3]) : 0;
      d[3] = byte(p[3]);
    }
  }
}

std::optional<std::vector<std::uint8_t>> png_representation(const BitmapRep& bitmap) {
  if (faults::check("png_encode")) return std::nullopt;
  png_image png{};
  png.version = PNG_IMAGE_VERSION;
  png.width = static_cast<png_uint_32>(bitmap.pixels_wide());
  png.height = static_cast<png_uint_32>(bitmap.pixels_high());
  png.format = PNG_FORMAT_RGBA;
  try {
    png_alloc_size_t size = 0;
    // The first call measures, the second writes; libpng keeps its longjmp inside C code.
    if (!png_image_write_to_memory(&png, nullptr, &size, 0, bitmap.rgba().data(), 0, nullptr)) return std::nullopt;
    std::vector<std::uint8_t> out(size);
    if (!png_image_write_to_memory(&png, out.data(), &size, 0, bitmap.rgba().data(), 0, nullptr)) return std::nullopt;
    out.resize(size);
    return out;
  } catch (const std::exception&) {
    return std::nullopt;
  }
}

}  // namespace platform::image
