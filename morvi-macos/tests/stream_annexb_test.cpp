#include "macos/stream/annexb.h"

#include <gtest/gtest.h>

#include <string>

namespace {

using namespace macos::stream::annexb;

TEST(AnnexB, FromLengthPrefixed) {
  const std::vector<Bytes> ps{{0x67, 0x42}};
  struct Case {
    const char* name;
    Bytes data;
    std::size_t length_size;
    std::vector<Bytes> sets;
    std::optional<Bytes> expected;
  };
  const Case cases[] = {
      {"one unit with a parameter set", {0, 0, 0, 2, 0x65, 0x88}, 4, ps,
       Bytes{0, 0, 0, 1, 0x67, 0x42, 0, 0, 0, 1, 0x65, 0x88}},
      {"length size 0", {0, 0, 0, 2, 0x65, 0x88}, 0, ps, std::nullopt},
      {"length size 5", {0, 0, 0, 2, 0x65, 0x88}, 5, ps, std::nullopt},
      {"length beyond the end", {0, 0, 0, 5, 0x65, 0x88}, 4, ps, std::nullopt},
      {"shorter than one length field", {0, 0, 0}, 4, ps, std::nullopt},
      {"second length field cut", {0, 0, 0, 1, 0x41, 0, 0}, 4, {}, std::nullopt},
      {"huge length", {0xFF, 0xFF, 0xFF, 0xFF, 0x65}, 4, {}, std::nullopt},
      {"empty data", {}, 4, {{0x67, 1}, {0x68, 2}}, Bytes{0, 0, 0, 1, 0x67, 1, 0, 0, 0, 1, 0x68, 2}},
      {"zero-length unit", {0, 0}, 2, {}, Bytes{0, 0, 0, 1}},
      {"one-byte lengths, two units", {1, 0x09, 2, 0x41, 0x9A}, 1, {},
       Bytes{0, 0, 0, 1, 0x09, 0, 0, 0, 1, 0x41, 0x9A}},
      {"three-byte length", {0, 0, 3, 0x65, 0, 0}, 3, {}, Bytes{0, 0, 0, 1, 0x65, 0, 0}},
      {"units are not re-escaped", {0, 4, 0x65, 0, 0, 3}, 2, {}, Bytes{0, 0, 0, 1, 0x65, 0, 0, 3}},
  };
  for (const auto& c : cases) EXPECT_EQ(from_length_prefixed(c.data, c.length_size, c.sets), c.expected) << c.name;
}

TEST(AnnexB, EscapeAndUnescape) {
  EXPECT_EQ(escape(Bytes{0, 0, 0}), (Bytes{0, 0, 3, 0}));
  EXPECT_EQ(escape(Bytes{0, 0, 4}), (Bytes{0, 0, 4}));
  EXPECT_EQ(escape(Bytes{0, 0, 3}), (Bytes{0, 0, 3, 3}));
  EXPECT_EQ(escape(Bytes{0, 0, 1, 0, 0, 2}), (Bytes{0, 0, 3, 1, 0, 0, 3, 2}));
  EXPECT_EQ(escape(Bytes{0, 0, 0, 0}), (Bytes{0, 0, 3, 0, 0}));
  EXPECT_EQ(escape(Bytes{0, 0, 0, 0, 0}), (Bytes{0, 0, 3, 0, 0, 3, 0}));
  EXPECT_EQ(unescape(Bytes{0, 0, 3, 1}), (Bytes{0, 0, 1}));
  EXPECT_EQ(unescape(Bytes{0, 1, 3}), (Bytes{0, 1, 3}));
  EXPECT_EQ(unescape(Bytes{0, 0, 3, 0, 0, 3, 0}), (Bytes{0, 0, 0, 0, 0}));
  for (const Bytes& b : {Bytes{0, 0, 0, 0, 1, 2, 3, 0, 0, 3, 0, 0}, Bytes{5, 0, 0, 2}}) EXPECT_EQ(unescape(escape(b)), b);
}

TEST(AnnexB, ExpGolomb) {
  Writer w;
  const std::uint64_t values[] = {0, 1, 2, 3, 7, 16, 255, 0xFFFFFFFFull, (1ull << 33) - 2};
  for (auto v : values) w.ue(v);
  w.put(0b101, 3);
  w.align();
  EXPECT_EQ(w.bit_count() % 8, 0u);
  Reader r(w.bytes());
  for (auto v : values) EXPECT_EQ(r.ue(), v);
  EXPECT_EQ(r.bits(3), 0b101u);

  // 0 -> "1", 1 -> "010", 2 -> "011", 16 -> "000010001".
  Writer small;
  small.ue(0);
  small.ue(1);
  small.ue(2);
  small.ue(16);
  small.align();
  EXPECT_EQ(small.bytes(), (Bytes{0b10100110, 0b00010001}));

  // 33 leading zeros is refused; so is a code cut by the end of the data.
  const Bytes zeros{0, 0, 0, 0, 0x00, 0xFF};
  Reader too_long(zeros);
  EXPECT_FALSE(too_long.ue().has_value());
  const Bytes cut{0x01};  // seven zeros, the one, then no room for seven more bits
  Reader short_code(cut);
  EXPECT_FALSE(short_code.ue().has_value());
  Reader past_end(cut);
  EXPECT_EQ(past_end.bits(8), 1u);
  EXPECT_FALSE(past_end.bits(1).has_value());
}

TEST(AnnexB, WriterCopiesLeadingBitsAtAnyAlignment) {
  const Bytes src{0xDE, 0xAD, 0xBE};
  Writer aligned;
  aligned.copy(src, 20);
  EXPECT_EQ(aligned.bit_count(), 20u);
  EXPECT_EQ(aligned.bytes(), (Bytes{0xDE, 0xAD, 0xB0}));
  Writer shifted;
  shifted.put(1, 1);
  shifted.copy(src, 12);
  EXPECT_EQ(shifted.bit_count(), 13u);
  EXPECT_EQ(shifted.bytes(), (Bytes{0xEF, 0x50}));
}

// An SPS built field by field, so each case states exactly what it holds.
struct SpsFields {
  std::uint8_t profile_idc = 66;
  std::uint64_t max_num_ref_frames = 1;
  unsigned poc_type = 2;
  bool high_scaling = false;
  std::uint64_t width_mbs_minus1 = 79, height_mbs_minus1 = 44;
  bool frame_mbs_only = true;
  bool cropping = false;
  bool vui = false;
  bool aspect = false, timing = false, nal_hrd = false, restriction = false, video_signal = false;
};

// The payload up to (not including) vui_parameters_present_flag, plus the VUI fields asked for.
Writer sps_writer(const SpsFields& f, std::size_t* vui_flag_at = nullptr, std::size_t* restriction_at = nullptr) {
  Writer w;
  w.put(f.profile_idc, 8);
  w.put(0xC0, 8);  // constraint flags
  w.put(31, 8);    // level
  w.ue(0);         // seq_parameter_set_id
  if (f.profile_idc == 100) {
    w.ue(1);  // chroma_format_idc
    w.ue(0);
    w.ue(0);
    w.put(0, 1);
    w.put(f.high_scaling ? 1 : 0, 1);
  }
  w.ue(0);  // log2_max_frame_num_minus4
  w.ue(f.poc_type);
  if (f.poc_type == 0) w.ue(2);
  if (f.poc_type == 1) {
    w.put(0, 1);
    w.ue(1);  // se +1 -> code 1
    w.ue(2);  // se -1
    w.ue(2);  // cycle of two
    w.ue(0);
    w.ue(3);
  }
  w.ue(f.max_num_ref_frames);
  w.put(0, 1);
  w.ue(f.width_mbs_minus1);
  w.ue(f.height_mbs_minus1);
  w.put(f.frame_mbs_only ? 1 : 0, 1);
  if (!f.frame_mbs_only) w.put(1, 1);
  w.put(1, 1);  // direct_8x8_inference_flag
  w.put(f.cropping ? 1 : 0, 1);
  if (f.cropping) {
    w.ue(0);
    w.ue(0);
    w.ue(0);
    w.ue(4);
  }
  if (vui_flag_at) *vui_flag_at = w.bit_count();
  w.put(f.vui ? 1 : 0, 1);
  if (f.vui) {
    w.put(f.aspect ? 1 : 0, 1);
    if (f.aspect) {
      w.put(255, 8);
      w.put(0x00010001, 32);
    }
    w.put(0, 1);  // overscan
    w.put(f.video_signal ? 1 : 0, 1);
    if (f.video_signal) {
      w.put(0b0101, 4);
      w.put(1, 1);
      w.put(0x010101, 24);
    }
    w.put(0, 1);  // chroma_loc
    w.put(f.timing ? 1 : 0, 1);
    if (f.timing) {
      w.put(1, 32);
      w.put(120, 32);
      w.put(1, 1);
    }
    w.put(f.nal_hrd ? 1 : 0, 1);
    if (f.nal_hrd) {
      w.ue(1);
      w.put(0x45, 8);
      for (int i = 0; i < 2; ++i) {
        w.ue(1000);
        w.ue(2000);
        w.put(0, 1);
      }
      w.put(0b10111101111011110111, 20);
    }
    w.put(0, 1);                     // vcl hrd
    if (f.nal_hrd) w.put(0, 1);      // low_delay_hrd_flag
    w.put(0, 1);                     // pic_struct_present_flag
    if (restriction_at) *restriction_at = w.bit_count();
    w.put(f.restriction ? 1 : 0, 1);
    if (f.restriction) {
      w.put(1, 1);
      w.ue(2);
      w.ue(1);
      w.ue(16);
      w.ue(16);
      w.ue(2);
      w.ue(4);
    }
  }
  return w;
}

Bytes nal(const Writer& payload_bits) {
  Writer w = payload_bits;
  w.put(1, 1);  // rbsp_stop_one_bit
  w.align();
  Bytes out{0x67};
  const Bytes escaped = escape(w.bytes());
  out.insert(out.end(), escaped.begin(), escaped.end());
  return out;
}

Bytes restriction_tail(std::uint64_t max_dec_frame_buffering) {
  Writer w;
  w.put(1, 1);
  w.put(1, 1);
  w.ue(2);
  w.ue(1);
  w.ue(16);
  w.ue(16);
  w.ue(0);
  w.ue(max_dec_frame_buffering);
  return w.bytes();  // only its bits matter: compared through a Reader below
}

// Reads back the rewritten payload: the kept prefix must equal the original's bit for bit, then
// the restriction fields follow with the stop bit and zero padding.
void expect_rewritten(const Bytes& original_payload, std::size_t kept_bits, bool vui_added, const Bytes& rewritten,
                      std::uint64_t max_dec_frame_buffering) {
  ASSERT_FALSE(rewritten.empty());
  EXPECT_EQ(rewritten[0], 0x67);
  const Bytes payload = unescape(std::span(rewritten).subspan(1));
  Reader got(payload), want(original_payload);
  for (std::size_t i = 0; i < kept_bits; ++i) ASSERT_EQ(got.bits(1), want.bits(1)) << "bit " << i;
  if (vui_added) {
    EXPECT_EQ(got.bits(1), 1u);  // vui_parameters_present_flag
    EXPECT_EQ(got.bits(8), 0u);  // the eight absent-VUI flags
  }
  EXPECT_EQ(got.bits(1), 1u);  // bitstream_restriction_flag
  EXPECT_EQ(got.bits(1), 1u);  // motion_vectors_over_pic_boundaries_flag
  EXPECT_EQ(got.ue(), 2u);
  EXPECT_EQ(got.ue(), 1u);
  EXPECT_EQ(got.ue(), 16u);
  EXPECT_EQ(got.ue(), 16u);
  EXPECT_EQ(got.ue(), 0u);  // max_num_reorder_frames
  EXPECT_EQ(got.ue(), max_dec_frame_buffering);
  EXPECT_EQ(got.bits(1), 1u);  // rbsp_stop_one_bit
  while (got.position() % 8 != 0) EXPECT_EQ(got.bits(1), 0u);
  EXPECT_EQ(got.position(), payload.size() * 8);
}

TEST(WithoutReordering, RewritesWhatItCanParse) {
  struct Case {
    const char* name;
    SpsFields fields;
    std::uint64_t max_dec_frame_buffering;
  };
  const Case cases[] = {
      {"baseline without VUI", {}, 1},
      {"main without VUI, 4 reference frames", {.profile_idc = 77, .max_num_ref_frames = 4}, 4},
      {"no reference frames gives buffering 1", {.max_num_ref_frames = 0}, 1},
      {"poc type 0 with cropping", {.poc_type = 0, .cropping = true}, 1},
      {"poc type 1 with a cycle", {.poc_type = 1}, 1},
      {"high without scaling matrices", {.profile_idc = 100, .max_num_ref_frames = 2}, 2},
      {"interlaced", {.frame_mbs_only = false}, 1},
      {"VUI with aspect, signal type and timing", {.vui = true, .aspect = true, .timing = true, .video_signal = true}, 1},
      {"VUI with NAL HRD", {.max_num_ref_frames = 3, .vui = true, .timing = true, .nal_hrd = true}, 3},
      {"empty VUI", {.vui = true}, 1},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    std::size_t vui_flag_at = 0, restriction_at = 0;
    const Writer payload = sps_writer(c.fields, &vui_flag_at, &restriction_at);
    const Bytes sps = nal(payload);
    const auto rewritten = without_reordering(sps);
    ASSERT_TRUE(rewritten.has_value());
    expect_rewritten(payload.bytes(), c.fields.vui ? restriction_at : vui_flag_at, !c.fields.vui, *rewritten,
                     c.max_dec_frame_buffering);
  }
}

TEST(WithoutReordering, EscapesTheNewPayload) {
  // Width and height fields full of zero bits put 00 00 0x runs into the payload.
  SpsFields f;
  f.width_mbs_minus1 = (1ull << 20) - 1;  // many leading zeros
  f.height_mbs_minus1 = (1ull << 21) - 1;
  const Writer payload = sps_writer(f);
  const Bytes sps = nal(payload);
  const auto rewritten = without_reordering(sps);
  ASSERT_TRUE(rewritten.has_value());
  for (std::size_t i = 3; i < rewritten->size(); ++i) {
    const bool run = (*rewritten)[i - 2] == 0 && (*rewritten)[i - 1] == 0;
    EXPECT_FALSE(run && (*rewritten)[i] <= 2) << "start-code-like bytes at " << i;
  }
  EXPECT_EQ(unescape(std::span(*rewritten).subspan(1)), [&] {
    Writer w = sps_writer(f);
    std::size_t at = 0;
    sps_writer(f, &at);
    Writer expect;
    expect.copy(w.bytes(), at);
    expect.put(1, 1);
    expect.put(0, 8);
    expect.copy(restriction_tail(1), 1 + 1 + 3 + 3 + 9 + 9 + 1 + 3);
    expect.put(1, 1);
    expect.align();
    return expect.bytes();
  }());
}

TEST(WithoutReordering, GivesUp) {
  SpsFields restricted{.vui = true, .restriction = true};
  SpsFields scaling{.profile_idc = 100, .high_scaling = true};
  const Bytes baseline = nal(sps_writer({}));
  Bytes pps = baseline;
  pps[0] = 0x68;
  struct Case {
    const char* name;
    Bytes sps;
  };
  const Case cases[] = {
      {"empty", {}},
      {"header only", {0x67}},
      {"not an SPS", pps},
      {"three payload bytes", {0x67, 66, 0xC0, 31}},
      {"restriction already there", nal(sps_writer(restricted))},
      {"scaling matrices", nal(sps_writer(scaling))},
      {"cut before the VUI flag", Bytes(baseline.begin(), baseline.begin() + 6)},
      {"VUI flag set but no VUI", [] {
         SpsFields f;
         std::size_t at = 0;
         Writer w = sps_writer(f, &at);
         Writer cut;
         cut.copy(w.bytes(), at);
         cut.put(1, 1);
         cut.align();
         Bytes out{0x67};
         const Bytes e = escape(cut.bytes());
         out.insert(out.end(), e.begin(), e.end());
         return out;
       }()},
  };
  for (const auto& c : cases) EXPECT_EQ(without_reordering(c.sps), std::nullopt) << c.name;
}

}  // namespace
