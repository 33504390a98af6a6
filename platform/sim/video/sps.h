// The stand-in's own reading of an H.264 sequence parameter set, kept apart from the server's.
#pragma once

#include <cstdint>
#include <vector>

namespace platform::video::detail {

// The SPS NAL unit (header byte included) with its VUI cut before bitstream_restriction_flag,
// which becomes 0: what an encoder writes that leaves reordering unstated. An SPS without VUI,
// with HRD parameters, or that cannot be read comes back unchanged.
std::vector<std::uint8_t> without_bitstream_restriction(const std::vector<std::uint8_t>& sps);

}  // namespace platform::video::detail
