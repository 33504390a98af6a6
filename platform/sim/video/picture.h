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
};

// Fills `out` (of the session's even size) from a locked bi-planar buffer: fitted with the aspect
// kept, centred, black bars around. False when the buffer's planes cannot be read.
bool letterbox(const capture::PixelBuffer& buffer, I420& out);

}  // namespace platform::video::detail
