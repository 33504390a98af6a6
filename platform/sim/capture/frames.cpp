// A stream's frames: each a new buffer, painted over a copy of the last where only part of the
// picture can have changed, or shaped by the buffer knobs.
#include <algorithm>

#include "state.h"

namespace platform::capture::detail {
namespace {

std::shared_ptr<PixelBuffer> new_bgra(std::size_t width, std::size_t height) {
  const std::size_t stride = padded_row(width);
  return std::make_shared<PixelBuffer>(PIXEL_FORMAT_BGRA, width, height,
                                       std::vector<PixelBuffer::Plane>{{width, height, stride, 0}},
                                       std::vector<std::uint8_t>(stride * height, 0));
}

// A new buffer laid out as `last` is, holding the same bytes.
std::shared_ptr<PixelBuffer> copy_of(PixelBuffer& last) {
  last.lock_base_address(true);
  const std::uint8_t* base = last.base_address_of_plane(0);
  std::vector<PixelBuffer::Plane> planes;
  std::size_t end = 0;
  for (std::size_t p = 0; p < std::max<std::size_t>(1, last.plane_count()); ++p) {
    const auto offset = static_cast<std::size_t>(last.base_address_of_plane(p) - base);
    planes.push_back({last.width_of_plane(p), last.height_of_plane(p), last.bytes_per_row_of_plane(p), offset});
    end = std::max(end, offset + last.bytes_per_row_of_plane(p) * last.height_of_plane(p));
  }
  std::vector<std::uint8_t> bytes(base, base + end);
  last.unlock_base_address(true);
  return std::make_shared<PixelBuffer>(last.pixel_format_type(), last.width(), last.height(), std::move(planes),
                                       std::move(bytes));
}

// The frames the buffer knobs ask for.
std::shared_ptr<PixelBuffer> faulty_frame(const ContentFilter& filter, const Configuration& configuration,
                                          BufferFault fault) {
  const auto [width, height] = picture_size(filter, configuration);
  if (fault == BufferFault::NotBgra) {
    // Bi-planar video range: a luma plane and a half-size interleaved chroma plane, left black.
    const std::size_t luma_row = (width + 63) / 64 * 64, chroma_h = (height + 1) / 2;
    std::vector<std::uint8_t> bytes(luma_row * height + luma_row * chroma_h, 16);
    std::fill(bytes.begin() + static_cast<std::ptrdiff_t>(luma_row * height), bytes.end(), 128);
    std::vector<PixelBuffer::Plane> planes{{width, height, luma_row, 0},
                                           {(width + 1) / 2, chroma_h, luma_row, luma_row * height}};
    return std::make_shared<PixelBuffer>(PIXEL_FORMAT_420V, width, height, std::move(planes), std::move(bytes));
  }
  auto buffer = new_bgra(width, height);
  buffer->lock_base_address(false);
  compose(read_scene(filter, configuration), filter, configuration, width, height,
          buffer->writable_base_address_of_plane(0), buffer->bytes_per_row());
  buffer->unlock_base_address(false);
  if (fault == BufferFault::Unlockable) buffer->lock_status = LOCK_REFUSED;
  if (fault == BufferFault::NoBaseAddress) buffer->without_base_address = true;
  return buffer;
}

}  // namespace

std::shared_ptr<PixelBuffer> FramePainter::paint(const ContentFilter& filter, const Configuration& configuration) {
  if (const auto fault = knobs().buffer; fault != BufferFault::None) {
    last_.reset();
    return faulty_frame(filter, configuration, fault);
  }
  auto scene = read_scene(filter, configuration);
  std::optional<Area> only;
  if (last_ && last_->configuration == configuration) only = changed_area(last_->scene, scene);
  const bool video = configuration.pixel_format == PIXEL_FORMAT_420V;
  std::shared_ptr<PixelBuffer> frame;
  if (only) {
    frame = copy_of(*last_->frame);
  } else {
    const auto [width, height] = picture_size(filter, configuration);
    frame = video ? new_420v(std::max<std::size_t>(width, 1), std::max<std::size_t>(height, 1))
                  : new_bgra(width, height);
  }
  if (video) {
    paint_video(scene, filter, configuration, *frame, only);
  } else {
    frame->lock_base_address(false);
    compose(scene, filter, configuration, frame->width(), frame->height(), frame->writable_base_address_of_plane(0),
            frame->bytes_per_row(), only);
    frame->unlock_base_address(false);
  }
  last_ = Last{configuration, std::move(scene), frame};
  return frame;
}

}  // namespace platform::capture::detail
