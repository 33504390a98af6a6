// Cutting the bitstream restriction out of an SPS (Main and Baseline profiles, as the stand-in's
// encoder writes them).
#include "sps.h"

#include <cstddef>
#include <optional>

namespace platform::video::detail {
namespace {

struct Bits {
  const std::vector<std::uint8_t>& bytes;
  std::size_t pos = 0;
  bool failed = false;

  std::uint32_t bit() {
    if (pos / 8 >= bytes.size()) {
      failed = true;
      return 0;
    }
    const std::uint32_t b = (bytes[pos / 8] >> (7 - pos % 8)) & 1u;
    ++pos;
    return b;
  }
  std::uint32_t bits(int n) {
    std::uint32_t v = 0;
    for (int i = 0; i < n; ++i) v = v << 1 | bit();
    return v;
  }
  std::uint32_t ue() {
    int zeros = 0;
    while (!failed && bit() == 0) {
      if (++zeros > 31) failed = true;
    }
    return failed ? 0 : (1u << zeros) - 1 + bits(zeros);
  }
};

std::vector<std::uint8_t> unescape(const std::vector<std::uint8_t>& nal) {
  std::vector<std::uint8_t> out;
  int zeros = 0;
  for (std::size_t i = 1; i < nal.size(); ++i) {
    if (zeros >= 2 && nal[i] == 3) {
      zeros = 0;
      continue;
    }
    out.push_back(nal[i]);
    zeros = nal[i] == 0 ? zeros + 1 : 0;
  }
  return out;
}

// Position of bitstream_restriction_flag, or none when the VUI is absent, holds HRD parameters or
// cannot be read.
std::optional<std::size_t> restriction_position(const std::vector<std::uint8_t>& payload) {
  Bits r{payload};
  const std::uint32_t profile = r.bits(8);
  r.bits(16);  // constraint flags, level
  r.ue();      // seq_parameter_set_id
  if (profile != 66 && profile != 77 && profile != 88) return std::nullopt;
  r.ue();  // log2_max_frame_num_minus4
  const std::uint32_t poc = r.ue();
  if (poc == 0) r.ue();
  if (poc == 1) return std::nullopt;
  r.ue();       // max_num_ref_frames
  r.bit();      // gaps
  r.ue();       // width
  r.ue();       // height
  if (r.bit() == 0) r.bit();  // frame_mbs_only, mb_adaptive
  r.bit();                    // direct_8x8
  if (r.bit()) {
    for (int i = 0; i < 4; ++i) r.ue();
  }
  if (r.bit() == 0 || r.failed) return std::nullopt;  // no VUI
  if (r.bit() && r.bits(8) == 255) r.bits(32);      // aspect ratio
  if (r.bit()) r.bit();                              // overscan
  if (r.bit()) {                                     // video signal type
    r.bits(4);
    if (r.bit()) r.bits(24);
  }
  if (r.bit()) {  // chroma location
    r.ue();
    r.ue();
  }
  if (r.bit()) {  // timing
    r.bits(32);
    r.bits(32);
    r.bit();
  }
  if (r.bit() || r.bit()) return std::nullopt;  // HRD parameters
  r.bit();                                      // pic_struct_present_flag
  if (r.failed || r.pos >= payload.size() * 8) return std::nullopt;
  return r.pos;
}

}  // namespace

std::vector<std::uint8_t> without_bitstream_restriction(const std::vector<std::uint8_t>& sps) {
  if (sps.size() < 2 || (sps[0] & 0x1F) != 7) return sps;
  const auto payload = unescape(sps);
  const auto q = restriction_position(payload);
  if (!q) return sps;
  std::vector<std::uint8_t> cut((*q + 2 + 7) / 8, 0);
  for (std::size_t i = 0; i < *q; ++i) {
    if ((payload[i / 8] >> (7 - i % 8)) & 1) cut[i / 8] |= static_cast<std::uint8_t>(0x80 >> (i % 8));
  }
  // bitstream_restriction_flag 0, then the stop bit.
  const std::size_t stop = *q + 1;
  cut[stop / 8] |= static_cast<std::uint8_t>(0x80 >> (stop % 8));
  std::vector<std::uint8_t> out{sps[0]};
  int zeros = 0;
  for (std::uint8_t b : cut) {
    if (zeros >= 2 && b <= 3) {
      out.push_back(3);
      zeros = 0;
    }
    out.push_back(b);
    zeros = b == 0 ? zeros + 1 : 0;
  }
  return out;
}

}  // namespace platform::video::detail
