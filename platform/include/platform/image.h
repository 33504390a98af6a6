// Images in the manner of the host toolkit: a bitmap representation decoded from encoded bytes,
// and an image of a size in points made of one or more representations (1x, 2x, ...).
#pragma once

#include <cstdint>
#include <memory>
#include <span>
#include <vector>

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

}  // namespace platform::image
