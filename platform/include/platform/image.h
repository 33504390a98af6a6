// Images in the manner of the host toolkit: a bitmap representation decoded from encoded bytes,
// an image of a size in points made of one or more representations (1x, 2x, ...), and drawing an
// image into a bitmap through a graphics context, then encoding the bitmap as PNG.
//
// Fault names (platform/faults.h): "bitmap_create", "bitmap_context", "png_encode": a fail fault
// makes that call answer nothing, as the toolkit answers nil.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "platform/types.h"

namespace platform::image {

struct Size {
  double width = 0;
  double height = 0;
  bool operator==(const Size&) const = default;
};

// Decoded pixels, 8-bit RGBA, row after row. The size in points starts as the pixel size; an
// image scales the representation into that size when it draws.
class BitmapRep {
 public:
  BitmapRep(std::int64_t pixels_wide, std::int64_t pixels_high, std::vector<std::uint8_t> rgba);

  std::int64_t pixels_wide() const { return pixels_wide_; }
  std::int64_t pixels_high() const { return pixels_high_; }
  const std::vector<std::uint8_t>& rgba() const { return rgba_; }
  std::vector<std::uint8_t>& rgba() { return rgba_; }
  Size size() const { return size_; }
  void set_size(Size size) { size_ = size; }

 private:
  std::int64_t pixels_wide_;
  std::int64_t pixels_high_;
  std::vector<std::uint8_t> rgba_;
  Size size_;
};

// Decodes PNG bytes. Null when the bytes are not a decodable image (the platform answers nil).
std::shared_ptr<BitmapRep> decode(std::span<const std::uint8_t> bytes) noexcept;

class Image {
 public:
  explicit Image(Size size) : size_(size) {}

  Size size() const { return size_; }
  void add_representation(std::shared_ptr<BitmapRep> rep) { reps_.push_back(std::move(rep)); }
  const std::vector<std::shared_ptr<BitmapRep>>& representations() const { return reps_; }

 private:
  Size size_;
  std::vector<std::shared_ptr<BitmapRep>> reps_;
};

// ---- drawing ----

// The layout a bitmap is asked for (initWithBitmapDataPlanes:NULL pixelsWide:... ). Bytes per row
// and bits per pixel 0 leave them to the toolkit.
inline constexpr std::string_view DEVICE_RGB = "NSDeviceRGBColorSpace";
struct BitmapFormat {
  std::int64_t pixels_wide = 0;
  std::int64_t pixels_high = 0;
  int bits_per_sample = 8;
  int samples_per_pixel = 4;
  bool has_alpha = true;
  bool planar = false;
  std::string color_space{DEVICE_RGB};
  std::int64_t bytes_per_row = 0;
  int bits_per_pixel = 0;
};
// A transparent bitmap to draw into. Null for a layout this desktop does not draw (anything but
// 8-bit RGBA, meshed, device RGB, rows packed), for an empty or huge one, or under the fault.
std::shared_ptr<BitmapRep> bitmap_create(const BitmapFormat& format);

enum class Interpolation : std::uint8_t { Default, None, Low, Medium, High };
enum class Compositing : std::uint8_t { Copy, SourceOver };

// A graphics context drawing into one bitmap, whose points are its pixels with the origin at the
// bottom left, as the toolkit's are.
class GraphicsContext {
 public:
  explicit GraphicsContext(std::shared_ptr<BitmapRep> bitmap) : bitmap_(std::move(bitmap)) {}
  BitmapRep& bitmap() const { return *bitmap_; }
  Interpolation interpolation() const { return interpolation_; }
  void set_image_interpolation(Interpolation interpolation) { interpolation_ = interpolation; }
  // Drawing reaches the bitmap at once here; kept for the platform's call.
  void flush() {}

 private:
  std::shared_ptr<BitmapRep> bitmap_;
  Interpolation interpolation_ = Interpolation::Default;
};
// Null under the fault.
std::shared_ptr<GraphicsContext> graphics_context_for(std::shared_ptr<BitmapRep> bitmap);

// The calling thread's graphics state: the current context, saved and restored as a stack.
void save_graphics_state();
void restore_graphics_state();
void set_current_context(std::shared_ptr<GraphicsContext> context);
std::shared_ptr<GraphicsContext> current_context();

// Draws `from` of the image (in its points; the zero rectangle for the whole image) into `into` of
// the current context, from the representation that suits the pixels covered (the smallest at
// least as large, else the largest), resampled with the context's interpolation (High and Medium:
// area averaging down, bilinear up; None: nearest), `fraction` scaling its alpha. Copy replaces
// what is there; SourceOver blends onto it. Nothing happens without a current context.
void draw(const Image& image, const Rect& into, const Rect& from, Compositing operation, double fraction);

// The bitmap as PNG (representationUsingType: PNG): 8-bit RGBA, not interlaced. None when the
// encoder fails or under the fault.
std::optional<std::vector<std::uint8_t>> png_representation(const BitmapRep& bitmap);

}  // namespace platform::image
