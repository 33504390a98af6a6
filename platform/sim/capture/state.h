// Shared inside the capture stand-in: its knobs, the records of its streams, the compositor and
// the platform threads that answer completion handlers.
#pragma once

#include <functional>
#include <memory>
#include <optional>
#include <vector>

#include "platform/capture.h"
#include "platform/world.h"

namespace platform::capture::detail {

// Runs `work` on a new platform thread.
void on_platform_thread(std::move_only_function<void()> work);

// The error a failing fault answers with.
Error fault_error(int status);

// Records of the streams (state.cpp).
void record_new(const StreamRecord& record);
void record_update(std::uint64_t id, const std::function<void(StreamRecord&)>& update);

// Paints the filter's content of `w` into a BGRA picture of width x height with `stride` bytes a
// row (compose.cpp).
void compose(const world::World& w, const ContentFilter& filter, const Configuration& configuration,
             std::size_t width, std::size_t height, std::uint8_t* out, std::size_t stride);
// The same, `s` pixels to a point.
void compose_at(const world::World& w, const ContentFilter& filter, const Configuration& configuration, double s,
                std::size_t width, std::size_t height, std::uint8_t* out, std::size_t stride);
// A '420v' frame of the configuration's size: the content scaled to fit (or into the destination
// rectangle), black around it (video.cpp).
std::shared_ptr<PixelBuffer> make_video_frame(const ContentFilter& filter, const Configuration& configuration);
// A black '420v' buffer, rows padded beyond the width (pixel_buffers.cpp).
std::shared_ptr<PixelBuffer> new_420v(std::size_t width, std::size_t height);
// The pixel size of a picture made with this filter and configuration.
std::pair<std::size_t, std::size_t> picture_size(const ContentFilter& filter, const Configuration& configuration);
// Bytes per row of a picture `width` pixels wide: padded beyond 4 x width, as the platform pads.
std::size_t padded_row(std::size_t width);

}  // namespace platform::capture::detail

namespace platform::capture::detail {
// A frame of the filter's content as a pixel buffer, with the buffer knobs applied.
std::shared_ptr<PixelBuffer> make_frame(const ContentFilter& filter, const Configuration& configuration);
}  // namespace platform::capture::detail
