// Shared inside the capture stand-in: its knobs, the records of its streams, the compositor and
// the platform threads that answer completion handlers.
#pragma once

#include <functional>
#include <memory>
#include <optional>
#include <vector>

#include "platform/capture.h"
#include "platform/world.h"
#include "raster.h"

namespace platform::capture::detail {

// kCVReturnInvalidArgument, what a refused lock answers.
inline constexpr int LOCK_REFUSED = -6661;

// Runs `work` on a new platform thread.
void on_platform_thread(std::move_only_function<void()> work);

// The error a failing fault answers with.
Error fault_error(int status);

// Records of the streams (state.cpp). They take only the records' own lock, so that a stream can
// record a change while it holds its lock, in the order its changes happen.
void record_new(const StreamRecord& record);
void record_update(std::uint64_t id, const std::function<void(StreamRecord&)>& update);

// A filter's scale when it is usable, else 1.
double usable_scale(float scale);
// Paints the filter's content of `scene` at the filter's scale into a BGRA picture of width x
// height with `stride` bytes a row; only the pixels whose centres lie in `only` when it is given
// (compose.cpp).
void compose(const Scene& scene, const ContentFilter& filter, const Configuration& configuration, std::size_t width,
             std::size_t height, std::uint8_t* out, std::size_t stride, const std::optional<Area>& only = std::nullopt);
// Paints a '420v' frame: the content of `scene` scaled to fit (or into the destination rectangle),
// over the black the frame starts with; only the chroma blocks that hold pixels whose centres lie
// in `only` when it is given (video.cpp).
void paint_video(const Scene& scene, const ContentFilter& filter, const Configuration& configuration,
                 PixelBuffer& frame, const std::optional<Area>& only);
// A black '420v' buffer, rows padded beyond the width (pixel_buffers.cpp).
std::shared_ptr<PixelBuffer> new_420v(std::size_t width, std::size_t height);
// The pixel size of a picture made with this filter and configuration.
std::pair<std::size_t, std::size_t> picture_size(const ContentFilter& filter, const Configuration& configuration);
// Bytes per row of a picture `width` pixels wide: padded beyond 4 x width, as the platform pads.
std::size_t padded_row(std::size_t width);

class FramePool;

// A stream's frames, with the buffer knobs applied (frames.cpp). Each is a buffer that no one else
// holds, taken from the stream's pool; where the last one holds the same configuration and only
// some windows moved, it starts as a copy of the last and only what those windows covered is
// painted again.
class FramePainter {
 public:
  FramePainter();
  ~FramePainter();
  FramePainter(const FramePainter&) = delete;
  FramePainter& operator=(const FramePainter&) = delete;

  std::shared_ptr<PixelBuffer> paint(const ContentFilter& filter, const Configuration& configuration);
  // Frees what the pool kept that no frame has used for a second: called between frames, so that a
  // stream whose picture stays still does not keep them until it ends.
  void let_go_unused();

 private:
  struct Last {
    Configuration configuration;
    Scene scene;
    std::shared_ptr<PixelBuffer> frame;
  };
  std::shared_ptr<FramePool> pool_;  // before last_: the last frame goes back to it, then the pool goes
  std::optional<Last> last_;
};

}  // namespace platform::capture::detail
