// Pixel buffers and data providers.
#include <atomic>

#include "state.h"

namespace platform::capture {
namespace {

std::atomic<std::int64_t> g_live{0};

}  // namespace

PixelBuffer::PixelBuffer(std::uint32_t format, std::size_t width, std::size_t height, std::vector<Plane> planes,
                         std::vector<std::uint8_t> bytes)
    : format_(format), width_(width), height_(height), planes_(std::move(planes)), bytes_(std::move(bytes)) {
  ++g_live;
}

PixelBuffer::~PixelBuffer() { --g_live; }

std::size_t PixelBuffer::bytes_per_row() const { return planes_.empty() ? 0 : planes_[0].bytes_per_row; }
std::size_t PixelBuffer::width_of_plane(std::size_t p) const { return p < planes_.size() ? planes_[p].width : 0; }
std::size_t PixelBuffer::height_of_plane(std::size_t p) const { return p < planes_.size() ? planes_[p].height : 0; }
std::size_t PixelBuffer::bytes_per_row_of_plane(std::size_t p) const {
  return p < planes_.size() ? planes_[p].bytes_per_row : 0;
}

int PixelBuffer::lock_base_address(bool) {
  if (lock_status != 0) return lock_status;
  ++locks_;
  return 0;
}

int PixelBuffer::unlock_base_address(bool) {
  int held = locks_.load();
  while (held > 0 && !locks_.compare_exchange_weak(held, held - 1)) {
  }
  return held > 0 ? 0 : detail::LOCK_REFUSED;
}

const std::uint8_t* PixelBuffer::base_address() const { return base_address_of_plane(0); }

const std::uint8_t* PixelBuffer::base_address_of_plane(std::size_t p) const {
  if (without_base_address || locks_.load() == 0 || p >= planes_.size()) return nullptr;
  return bytes_.data() + planes_[p].offset;
}

std::int64_t live_pixel_buffers() { return g_live.load(); }

std::optional<Data> provider_copy_data(const DataProvider& provider) {
  if (!provider.bytes) return std::nullopt;
  return Data{provider.bytes, provider.null_bytes};
}

}  // namespace platform::capture
