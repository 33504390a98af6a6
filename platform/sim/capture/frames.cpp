// A stream's frames: buffers of the stream's own pool, painted over a copy of the last where only
// part of the picture can have changed, or shaped by the buffer knobs.
#include <algorithm>
#include <cstring>
#include <mutex>
#include <tuple>

#include "platform/clock.h"
#include "state.h"

namespace platform::capture::detail {

// A kept buffer that no frame has used for this long is freed, as the platform's pools let theirs go.
constexpr clock::Duration MAX_BUFFER_AGE = std::chrono::seconds(1);

// The buffers a stream paints its frames into, as the platform's capture surfaces are: a frame
// goes back to the pool once its last user lets go of it, and a later frame of the same format and
// size is painted into it, so that a stream at 60 frames a second does not make (and the allocator
// keep) a new frame-sized buffer each time. The pool keeps at most the configuration's queue depth
// of them, none that has gone unused for a second; it goes, with what it keeps, when the stream's
// thread ends.
class FramePool : public std::enable_shared_from_this<FramePool> {
 public:
  // A buffer that no one else holds: a kept one (and true), or a new one as it starts.
  std::pair<std::shared_ptr<PixelBuffer>, bool> take(std::uint32_t format, std::size_t width, std::size_t height,
                                                     int depth);
  // Frees the kept buffers unused for a second, also while the stream paints nothing.
  void let_go_unused();

 private:
  // Holds a buffer while it is out; its last user's release brings it back.
  struct Lease {
    Lease(std::weak_ptr<FramePool> pool, std::shared_ptr<PixelBuffer> buffer)
        : pool(std::move(pool)), buffer(std::move(buffer)) {}
    Lease(const Lease&) = delete;
    Lease& operator=(const Lease&) = delete;
    std::weak_ptr<FramePool> pool;
    std::shared_ptr<PixelBuffer> buffer;
    ~Lease() {
      if (auto p = pool.lock()) p->give_back(std::move(buffer));
    }
  };
  void give_back(std::shared_ptr<PixelBuffer> buffer);

  struct Kept {
    std::shared_ptr<PixelBuffer> buffer;
    clock::Instant since;  // when it came back
  };
  // Moves the kept buffers unused for a second into `gone` (to be freed outside the lock).
  void age_out(clock::Instant now, std::vector<Kept>& gone);

  std::mutex mutex_;
  std::vector<Kept> kept_;  // the latest to come back last
  std::size_t depth_ = 1;
};

namespace {

std::shared_ptr<PixelBuffer> new_bgra(std::size_t width, std::size_t height) {
  const std::size_t stride = padded_row(width);
  return std::make_shared<PixelBuffer>(PIXEL_FORMAT_BGRA, width, height,
                                       std::vector<PixelBuffer::Plane>{{width, height, stride, 0}},
                                       std::vector<std::uint8_t>(stride * height, 0));
}

// Each plane's first byte and length, of a locked buffer.
std::vector<std::pair<std::uint8_t*, std::size_t>> planes_of(PixelBuffer& buffer) {
  std::vector<std::pair<std::uint8_t*, std::size_t>> planes;
  for (std::size_t p = 0; p < std::max<std::size_t>(1, buffer.plane_count()); ++p) {
    planes.emplace_back(buffer.writable_base_address_of_plane(p),
                        buffer.bytes_per_row_of_plane(p) * buffer.height_of_plane(p));
  }
  return planes;
}

// `frame` holding the bytes of `last`, laid out as it is (both come from the same pool).
void copy_into(PixelBuffer& frame, PixelBuffer& last) {
  last.lock_base_address(true);
  frame.lock_base_address(false);
  const auto from = planes_of(last), to = planes_of(frame);
  for (std::size_t p = 0; p < from.size() && p < to.size(); ++p) {
    std::memcpy(to[p].first, from[p].first, std::min(from[p].second, to[p].second));
  }
  frame.unlock_base_address(false);
  last.unlock_base_address(true);
}

// A kept buffer as a new one starts: black video, or BGRA bytes of 0.
void wipe(PixelBuffer& frame) {
  frame.lock_base_address(false);
  const bool video = frame.pixel_format_type() == PIXEL_FORMAT_420V;
  const auto planes = planes_of(frame);
  for (std::size_t p = 0; p < planes.size(); ++p) {
    std::memset(planes[p].first, !video ? 0 : p == 0 ? 16 : 128, planes[p].second);
  }
  frame.unlock_base_address(false);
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

std::pair<std::shared_ptr<PixelBuffer>, bool> FramePool::take(std::uint32_t format, std::size_t width,
                                                              std::size_t height, int depth) {
  std::shared_ptr<PixelBuffer> buffer;
  std::vector<Kept> gone;  // of an earlier size, or unused for too long: freed outside the lock
  {
    std::lock_guard lock(mutex_);
    depth_ = static_cast<std::size_t>(std::max(depth, 1));
    age_out(clock::now(), gone);
    // The latest to come back goes out first, so that buffers beyond what the stream needs stay
    // unused and age out.
    for (auto k = kept_.rbegin(); k != kept_.rend(); ++k) {
      const bool fits = k->buffer->pixel_format_type() == format && k->buffer->width() == width &&
                        k->buffer->height() == height;
      if (!fits) {
        gone.push_back(std::move(*k));
      } else if (!buffer) {
        buffer = std::move(k->buffer);
      }
    }
    std::erase_if(kept_, [](const Kept& k) { return !k.buffer; });
  }
  const bool kept = buffer != nullptr;
  if (!kept) buffer = format == PIXEL_FORMAT_420V ? new_420v(width, height) : new_bgra(width, height);
  auto lease = std::make_shared<Lease>(weak_from_this(), std::move(buffer));
  PixelBuffer* frame = lease->buffer.get();
  return {std::shared_ptr<PixelBuffer>(std::move(lease), frame), kept};
}

void FramePool::age_out(clock::Instant now, std::vector<Kept>& gone) {
  for (auto& k : kept_) {
    if (now - k.since > MAX_BUFFER_AGE) gone.push_back(std::move(k));
  }
  std::erase_if(kept_, [](const Kept& k) { return !k.buffer; });
}

void FramePool::let_go_unused() {
  std::vector<Kept> gone;
  {
    std::lock_guard lock(mutex_);
    age_out(clock::now(), gone);
  }
}

void FramePool::give_back(std::shared_ptr<PixelBuffer> buffer) {
  std::lock_guard lock(mutex_);
  if (kept_.size() < depth_) kept_.push_back({std::move(buffer), clock::now()});
}  // a buffer beyond the depth is freed here

FramePainter::FramePainter() : pool_(std::make_shared<FramePool>()) {}
FramePainter::~FramePainter() = default;

void FramePainter::let_go_unused() { pool_->let_go_unused(); }

std::shared_ptr<PixelBuffer> FramePainter::paint(const ContentFilter& filter, const Configuration& configuration) {
  if (const auto fault = knobs().buffer; fault != BufferFault::None) {
    last_.reset();
    return faulty_frame(filter, configuration, fault);
  }
  auto scene = read_scene(filter, configuration);
  std::optional<Area> only;
  if (last_ && last_->configuration == configuration) only = changed_area(last_->scene, scene);
  const bool video = configuration.pixel_format == PIXEL_FORMAT_420V;
  std::size_t width = 0, height = 0;
  if (only) {
    width = last_->frame->width(), height = last_->frame->height();
  } else {
    std::tie(width, height) = picture_size(filter, configuration);
    if (video) width = std::max<std::size_t>(width, 1), height = std::max<std::size_t>(height, 1);
  }
  auto [frame, kept] =
      pool_->take(video ? PIXEL_FORMAT_420V : PIXEL_FORMAT_BGRA, width, height, configuration.queue_depth);
  if (only) {
    copy_into(*frame, *last_->frame);
  } else if (kept) {
    wipe(*frame);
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
