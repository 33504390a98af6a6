// The session's input: a '420v' pixel buffer deinterleaved into I420 and letterboxed.
#pragma once

#include <cstdint>
#include <vector>

#include "platform/capture.h"

namespace platform::video::detail {

struct I420 {
  int width = 0;
  int height = 0;
  std::vector<std::uint8_t> y, u, v;  // tightly packed planes
  // When the buffer is of the session's size its luma is read in place (valid while it stays
  // locked), with its own row length; y is then unused.
  const std::uint8_t* luma = nullptr;
  int luma_stride = 0;
};

// Fills `out` (of the session's even size) from a locked bi-planar buffer: fitted with the aspect
// kept, centred, black bars around. False when the buffer's planes cannot be read.
bool letterbox(const capture::PixelBuffer& buffer, I420& out);

}  // namespace platform::video::detail
