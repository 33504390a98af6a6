// Pixel buffers that callers make themselves (the encoder's check frame, tests).
#include "platform/capture.h"
#include "platform/faults.h"
#include "state.h"

namespace platform::capture {
namespace detail {

std::shared_ptr<PixelBuffer> new_420v(std::size_t width, std::size_t height) {
  // Rows always run past the width, so code that takes the width for the stride is caught.
  const std::size_t row = (width + 63) / 64 * 64 + 64;
  const std::size_t chroma_w = (width + 1) / 2, chroma_h = (height + 1) / 2;
  std::vector<std::uint8_t> bytes(row * height + row * chroma_h, 16);
  std::fill(bytes.begin() + static_cast<std::ptrdiff_t>(row * height), bytes.end(), 128);
  std::vector<PixelBuffer::Plane> planes{{width, height, row, 0}, {chroma_w, chroma_h, row, row * height}};
  return std::make_shared<PixelBuffer>(PIXEL_FORMAT_420V, width, height, std::move(planes), std::move(bytes));
}

}  // namespace detail

std::uint8_t* PixelBuffer::writable_base_address_of_plane(std::size_t plane) {
  return const_cast<std::uint8_t*>(base_address_of_plane(plane));
}

std::pair<int, std::shared_ptr<PixelBuffer>> create_pixel_buffer(std::size_t width, std::size_t height,
                                                                 std::uint32_t format, const nlohmann::json&) {
  if (auto status = faults::check("pixel_buffer_create")) return {*status, nullptr};
  if (format != PIXEL_FORMAT_420V || width == 0 || height == 0) return {PIXEL_BUFFER_INVALID_FORMAT, nullptr};
  auto buffer = detail::new_420v(width, height);
  const auto fault = knobs().buffer;
  if (fault == BufferFault::Unlockable) buffer->lock_status = detail::LOCK_REFUSED;
  if (fault == BufferFault::NoBaseAddress) buffer->without_base_address = true;
  return {0, std::move(buffer)};
}

}  // namespace platform::capture
