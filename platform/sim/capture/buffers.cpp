// Pixel buffers, data providers and the frames the compositor fills.
#include <atomic>

#include "state.h"

namespace platform::capture {
namespace {

std::atomic<std::int64_t> g_live{0};

// kCVReturnInvalidArgument, what a refused lock answers.
constexpr int LOCK_REFUSED = -6661;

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
  return held > 0 ? 0 : LOCK_REFUSED;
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

namespace detail {

std::shared_ptr<PixelBuffer> make_frame(const ContentFilter& filter, const Configuration& configuration) {
  const auto [width, height] = picture_size(filter, configuration);
  const auto k = knobs();
  if (configuration.pixel_format == PIXEL_FORMAT_420V && k.buffer == BufferFault::None) {
    return make_video_frame(filter, configuration);
  }
  if (k.buffer == BufferFault::NotBgra) {
    // Bi-planar video range: a luma plane and a half-size interleaved chroma plane, left black.
    const std::size_t luma_row = (width + 63) / 64 * 64, chroma_h = (height + 1) / 2;
    std::vector<std::uint8_t> bytes(luma_row * height + luma_row * chroma_h, 16);
    std::fill(bytes.begin() + static_cast<std::ptrdiff_t>(luma_row * height), bytes.end(), 128);
    std::vector<PixelBuffer::Plane> planes{{width, height, luma_row, 0},
                                           {(width + 1) / 2, chroma_h, luma_row, luma_row * height}};
    return std::make_shared<PixelBuffer>(PIXEL_FORMAT_420V, width, height, std::move(planes), std::move(bytes));
  }
  const std::size_t stride = padded_row(width);
  std::vector<std::uint8_t> bytes(stride * height, 0);
  // Painted from a snapshot, so that the world stays free while a large picture is made.
  compose(world::snapshot(), filter, configuration, width, height, bytes.data(), stride);
  auto buffer = std::make_shared<PixelBuffer>(PIXEL_FORMAT_BGRA, width, height,
                                              std::vector<PixelBuffer::Plane>{{width, height, stride, 0}}, std::move(bytes));
  if (k.buffer == BufferFault::Unlockable) buffer->lock_status = LOCK_REFUSED;
  if (k.buffer == BufferFault::NoBaseAddress) buffer->without_base_address = true;
  return buffer;
}

}  // namespace detail
}  // namespace platform::capture
