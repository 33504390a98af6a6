#include "platform/image.h"

#include <png.h>

#include <exception>

namespace platform::image {

BitmapRep::BitmapRep(std::int64_t pixels_wide, std::int64_t pixels_high, std::vector<std::uint8_t> rgba)
    : pixels_wide_(pixels_wide),
      pixels_high_(pixels_high),
      rgba_(std::move(rgba)),
      size_{static_cast<double>(pixels_wide), static_cast<double>(pixels_high)} {}

std::shared_ptr<BitmapRep> decode(std::span<const std::uint8_t> bytes) noexcept {
  if (bytes.empty()) return nullptr;
  png_image png{};
  png.version = PNG_IMAGE_VERSION;
  // libpng's simplified reader keeps its longjmp inside C code and reports failure by status.
  if (!png_image_begin_read_from_memory(&png, bytes.data(), bytes.size())) {
    png_image_free(&png);
    return nullptr;
  }
  png.format = PNG_FORMAT_RGBA;
  try {
    // Sized in 64 bits: the library's own size macro works in 32 and can wrap for large images.
    const std::uint64_t stride = std::uint64_t{png.width} * 4;
    if (stride > 0x7fffffff) {
      png_image_free(&png);
      return nullptr;
    }
    std::vector<std::uint8_t> rgba(stride * png.height);
    if (!png_image_finish_read(&png, nullptr, rgba.data(), static_cast<png_int_32>(stride), nullptr)) {
      png_image_free(&png);
      return nullptr;
    }
    return std::make_shared<BitmapRep>(png.width, png.height, std::move(rgba));
  } catch (const std::exception&) {
    // An image too large to hold is as undecodable as a broken one.
    png_image_free(&png);
    return nullptr;
  }
}

}  // namespace platform::image
