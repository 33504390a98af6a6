#include "macos/stream/annexb.h"

#include <algorithm>

namespace macos::stream::annexb {

namespace {

constexpr std::uint8_t START_CODE[] = {0, 0, 0, 1};

// Profiles whose SPS carries the chroma, bit depth and scaling-matrix fields.
bool has_chroma_fields(std::uint8_t profile_idc) {
  switch (profile_idc) {
    case 44: case 83: case 86: case 100: case 110: case 118: case 122:
    case 128: case 134: case 135: case 138: case 139: case 244:
      return true;
    default:
      return false;
  }
}

unsigned bit_length(std::uint64_t v) {
  unsigned n = 0;
  while (v != 0) {
    ++n;
    v >>= 1;
  }
  return n;
}

}  // namespace

std::optional<std::uint32_t> Reader::bits(unsigned n) {
  if (n > 32 || n > bytes_.size() * 8 - pos_) return std::nullopt;
  std::uint32_t value = 0;
  for (unsigned i = 0; i < n; ++i, ++pos_) {
    const unsigned bit = (bytes_[pos_ / 8] >> (7 - pos_ % 8)) & 1u;
    value = (value << 1) | bit;
  }
  return value;
}

std::optional<std::uint64_t> Reader::ue() {
  unsigned zeros = 0;
  while (true) {
    auto bit = bits(1);
    if (!bit) return std::nullopt;
    if (*bit == 1) break;
    if (++zeros > 32) return std::nullopt;
  }
  auto suffix = bits(zeros);
  if (!suffix) return std::nullopt;
  return ((std::uint64_t{1} << zeros) - 1) + *suffix;
}

bool Reader::se() { return ue().has_value(); }

bool Reader::hrd() {
  auto cpb_cnt_minus1 = ue();
  if (!cpb_cnt_minus1 || !bits(8)) return false;  // bit_rate_scale, cpb_size_scale
  for (std::uint64_t i = 0; i <= *cpb_cnt_minus1; ++i) {
    if (!ue() || !ue() || !bits(1)) return false;  // bit_rate_value_minus1, cpb_size_value_minus1, cbr_flag
  }
  return bits(20).has_value();  // the four 5-bit length fields
}

void Writer::put(std::uint64_t value, unsigned n) {
  for (unsigned i = n; i-- > 0;) {
    if (bits_ % 8 == 0) bytes_.push_back(0);
    if ((value >> i) & 1u) bytes_.back() |= static_cast<std::uint8_t>(0x80u >> (bits_ % 8));
    ++bits_;
  }
}

void Writer::ue(std::uint64_t value) {
  // value + 1 behind as many zeros as it has bits after its leading one. For 2^64 - 1, value + 1
  // is 2^64: 64 zeros, a one, 64 zeros.
  if (value == UINT64_MAX) {
    put(0, 64);
    put(1, 1);
    put(0, 64);
    return;
  }
  const std::uint64_t code = value + 1;
  const unsigned len = bit_length(code);
  put(0, len - 1);
  put(code, len);
}

void Writer::copy(std::span<const std::uint8_t> bytes, std::size_t bits) {
  bits = std::min(bits, bytes.size() * 8);
  std::size_t whole = bits / 8;
  if (bits_ % 8 == 0) {
    bytes_.insert(bytes_.end(), bytes.begin(), bytes.begin() + static_cast<std::ptrdiff_t>(whole));
    bits_ += whole * 8;
  } else {
    for (std::size_t i = 0; i < whole; ++i) put(bytes[i], 8);
  }
  const unsigned rest = static_cast<unsigned>(bits % 8);
  if (rest != 0) put(static_cast<std::uint64_t>(bytes[whole] >> (8 - rest)), rest);
}

void Writer::align() {
  if (bits_ % 8 != 0) put(0, 8 - static_cast<unsigned>(bits_ % 8));
}

std::optional<Bytes> from_length_prefixed(std::span<const std::uint8_t> data, std::size_t length_size,
                                          std::span<const Bytes> parameter_sets) {
  if (length_size < 1 || length_size > 4) return std::nullopt;

  // First pass: check every length and sum the output, so the copy below allocates once.
  std::size_t total = 0;
  for (const auto& ps : parameter_sets) total += sizeof START_CODE + ps.size();
  for (std::size_t offset = 0; offset < data.size();) {
    if (length_size > data.size() - offset) return std::nullopt;
    std::size_t n = 0;
    for (std::size_t i = 0; i < length_size; ++i) n = (n << 8) | data[offset + i];
    offset += length_size;
    if (n > data.size() - offset) return std::nullopt;
    offset += n;
    total += sizeof START_CODE + n;
  }

  // Reserved, not sized: sizing would zero every byte before it is overwritten.
  Bytes out;
  out.reserve(total);
  for (const auto& ps : parameter_sets) {
    out.insert(out.end(), std::begin(START_CODE), std::end(START_CODE));
    out.insert(out.end(), ps.begin(), ps.end());
  }
  for (std::size_t offset = 0; offset < data.size();) {
    std::size_t n = 0;
    for (std::size_t i = 0; i < length_size; ++i) n = (n << 8) | data[offset + i];
    offset += length_size;
    out.insert(out.end(), std::begin(START_CODE), std::end(START_CODE));
    out.insert(out.end(), data.begin() + static_cast<std::ptrdiff_t>(offset),
               data.begin() + static_cast<std::ptrdiff_t>(offset + n));
    offset += n;
  }
  return out;
}

Bytes escape(std::span<const std::uint8_t> payload) {
  Bytes out;
  out.reserve(payload.size() + payload.size() / 2 + 1);
  unsigned zeros = 0;
  for (std::uint8_t b : payload) {
    if (zeros >= 2 && b <= 3) {
      out.push_back(3);
      zeros = 0;
    }
    out.push_back(b);
    zeros = b == 0 ? zeros + 1 : 0;
  }
  return out;
}

Bytes unescape(std::span<const std::uint8_t> escaped) {
  Bytes out;
  out.reserve(escaped.size());
  unsigned zeros = 0;
  for (std::uint8_t b : escaped) {
    if (zeros >= 2 && b == 3) {
      zeros = 0;
      continue;
    }
    out.push_back(b);
    zeros = b == 0 ? zeros + 1 : 0;
  }
  return out;
}

std::optional<Bytes> without_reordering(std::span<const std::uint8_t> sps) {
  if (sps.size() < 2 || (sps[0] & 0x1F) != 7) return std::nullopt;
  const Bytes payload = unescape(sps.subspan(1));
  if (payload.size() <= 3) return std::nullopt;

  Reader r(payload);
  r.bits(24);  // profile_idc, constraint flags, level_idc
  auto ue = [&r](std::uint64_t& v) {
    auto got = r.ue();
    if (got) v = *got;
    return got.has_value();
  };
  auto bit = [&r](std::uint32_t& v) {
    auto got = r.bits(1);
    if (got) v = *got;
    return got.has_value();
  };
  std::uint64_t v = 0;
  std::uint32_t flag = 0;

  if (!ue(v)) return std::nullopt;  // seq_parameter_set_id
  if (has_chroma_fields(payload[0])) {
    std::uint64_t chroma_format_idc = 0;
    if (!ue(chroma_format_idc)) return std::nullopt;
    if (chroma_format_idc == 3 && !bit(flag)) return std::nullopt;  // separate_colour_plane_flag
    if (!ue(v) || !ue(v)) return std::nullopt;                     // bit depths
    if (!bit(flag)) return std::nullopt;                            // qpprime_y_zero_transform_bypass_flag
    if (!bit(flag) || flag == 1) return std::nullopt;               // scaling lists are not parsed
  }
  if (!ue(v)) return std::nullopt;  // log2_max_frame_num_minus4
  std::uint64_t poc_type = 0;
  if (!ue(poc_type)) return std::nullopt;
  if (poc_type == 0) {
    if (!ue(v)) return std::nullopt;
  } else if (poc_type == 1) {
    if (!bit(flag) || !r.se() || !r.se()) return std::nullopt;
    std::uint64_t cycle = 0;
    if (!ue(cycle)) return std::nullopt;
    for (std::uint64_t i = 0; i < cycle; ++i) {
      if (!r.se()) return std::nullopt;  // each takes a bit at least, so the data ends the loop
    }
  }
  std::uint64_t max_num_ref_frames = 0;
  if (!ue(max_num_ref_frames)) return std::nullopt;
  if (!bit(flag)) return std::nullopt;          // gaps_in_frame_num_value_allowed_flag
  if (!ue(v) || !ue(v)) return std::nullopt;    // picture width and height
  std::uint32_t frame_mbs_only = 0;
  if (!bit(frame_mbs_only)) return std::nullopt;
  if (frame_mbs_only == 0 && !bit(flag)) return std::nullopt;  // mb_adaptive_frame_field_flag
  if (!bit(flag)) return std::nullopt;                         // direct_8x8_inference_flag
  std::uint32_t cropping = 0;
  if (!bit(cropping)) return std::nullopt;
  if (cropping == 1 && (!ue(v) || !ue(v) || !ue(v) || !ue(v))) return std::nullopt;

  const std::size_t vui_flag_at = r.position();
  std::uint32_t vui_present = 0;
  if (!bit(vui_present)) return std::nullopt;

  Writer w;
  if (vui_present == 0) {
    w.copy(payload, vui_flag_at);
    w.put(1, 1);  // vui_parameters_present_flag
    w.put(0, 8);  // aspect ratio, overscan, video signal, chroma location, timing, NAL HRD, VCL HRD, pic_struct
  } else {
    if (!bit(flag)) return std::nullopt;  // aspect_ratio_info_present_flag
    if (flag == 1) {
      auto idc = r.bits(8);
      if (!idc) return std::nullopt;
      if (*idc == 255 && !r.bits(32)) return std::nullopt;  // sar_width, sar_height
    }
    if (!bit(flag)) return std::nullopt;  // overscan_info_present_flag
    if (flag == 1 && !bit(flag)) return std::nullopt;
    if (!bit(flag)) return std::nullopt;  // video_signal_type_present_flag
    if (flag == 1) {
      if (!r.bits(4) || !bit(flag)) return std::nullopt;  // format, full range, colour_description_present_flag
      if (flag == 1 && !r.bits(24)) return std::nullopt;
    }
    if (!bit(flag)) return std::nullopt;  // chroma_loc_info_present_flag
    if (flag == 1 && (!ue(v) || !ue(v))) return std::nullopt;
    if (!bit(flag)) return std::nullopt;  // timing_info_present_flag
    if (flag == 1 && (!r.bits(32) || !r.bits(32) || !bit(flag))) return std::nullopt;
    std::uint32_t nal_hrd = 0, vcl_hrd = 0;
    if (!bit(nal_hrd)) return std::nullopt;
    if (nal_hrd == 1 && !r.hrd()) return std::nullopt;
    if (!bit(vcl_hrd)) return std::nullopt;
    if (vcl_hrd == 1 && !r.hrd()) return std::nullopt;
    if ((nal_hrd == 1 || vcl_hrd == 1) && !bit(flag)) return std::nullopt;  // low_delay_hrd_flag
    if (!bit(flag)) return std::nullopt;                                   // pic_struct_present_flag
    const std::size_t restriction_at = r.position();
    std::uint32_t restriction = 0;
    if (!bit(restriction) || restriction == 1) return std::nullopt;
    w.copy(payload, restriction_at);
  }

  w.put(1, 1);  // bitstream_restriction_flag
  w.put(1, 1);  // motion_vectors_over_pic_boundaries_flag
  w.ue(2);      // max_bytes_per_pic_denom
  w.ue(1);      // max_bits_per_mb_denom
  w.ue(16);     // log2_max_mv_length_horizontal
  w.ue(16);     // log2_max_mv_length_vertical
  w.ue(0);      // max_num_reorder_frames
  w.ue(max_num_ref_frames == 0 ? 1 : max_num_ref_frames);  // max_dec_frame_buffering
  w.put(1, 1);  // rbsp_stop_one_bit
  w.align();

  Bytes out;
  const Bytes escaped = escape(w.bytes());
  out.reserve(1 + escaped.size());
  out.push_back(sps[0]);
  out.insert(out.end(), escaped.begin(), escaped.end());
  return out;
}

}  // namespace macos::stream::annexb
