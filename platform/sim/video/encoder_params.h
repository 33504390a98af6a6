// How the simulated compression session configures OpenH264, shared with the benchmark that
// measures the library alone, so both always encode with the same settings.
#pragma once

#include <wels/codec_api.h>

namespace platform::video::detail {

// Fills `p` for a session of `width` x `height` at `bit_rate` bits a second and `frame_rate`
// frames a second: Main 4.2, CABAC, camera real-time usage, key frames only when asked for,
// BT.709 video range.
void encoder_params(ISVCEncoder& encoder, SEncParamExt& p, int width, int height, int bit_rate, double frame_rate);

}  // namespace platform::video::detail
