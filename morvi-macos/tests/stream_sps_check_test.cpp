// The SPS rewrite checked by someone else's parser: parameter sets from a real H.264 encoder
// (OpenH264) are rewritten, then read back by libavcodec's trace_headers filter field by field and
// decoded by its H.264 decoder with strict compliance and errors made fatal.
#include <gtest/gtest.h>

#include <wels/codec_api.h>

#include <cstdarg>
#include <cstring>
#include <sstream>
#include <string>
#include <vector>

extern "C" {
#include <libavcodec/avcodec.h>
#include <libavcodec/bsf.h>
#include <libavutil/log.h>
}

#include "macos/stream/annexb.h"

namespace {

using namespace macos::stream::annexb;

struct Field {
  std::size_t position = 0;  // bit position within the NAL unit, header included, unescaped
  std::string name;
  std::int64_t value = 0;
  friend bool operator==(const Field&, const Field&) = default;
};

std::ostream& operator<<(std::ostream& os, const Field& f) {
  return os << f.position << " " << f.name << " = " << f.value;
}

std::string trace_log;

void collect(void* avcl, int level, const char* fmt, va_list args) {
  if (level > AV_LOG_INFO) return;
  char line[1024];
  int prefix = 1;
  va_list copy;
  va_copy(copy, args);
  av_log_format_line(avcl, level, fmt, copy, line, sizeof line, &prefix);
  va_end(copy);
  trace_log += line;
}

// libavcodec's reading of one SPS, or nothing when it refuses the unit.
std::optional<std::vector<Field>> trace_sps(const Bytes& sps) {
  trace_log.clear();
  av_log_set_callback(collect);
  const AVBitStreamFilter* filter = av_bsf_get_by_name("trace_headers");
  if (filter == nullptr) return std::nullopt;
  AVBSFContext* ctx = nullptr;
  if (av_bsf_alloc(filter, &ctx) < 0) return std::nullopt;
  ctx->par_in->codec_id = AV_CODEC_ID_H264;
  AVPacket* packet = av_packet_alloc();
  bool ok = av_bsf_init(ctx) >= 0 && av_new_packet(packet, static_cast<int>(sps.size() + 4)) >= 0;
  if (ok) {
    const std::uint8_t start[] = {0, 0, 0, 1};
    std::memcpy(packet->data, start, 4);
    std::memcpy(packet->data + 4, sps.data(), sps.size());
    ok = av_bsf_send_packet(ctx, packet) >= 0 && av_bsf_receive_packet(ctx, packet) >= 0;
  }
  av_packet_free(&packet);
  av_bsf_free(&ctx);
  av_log_set_callback(av_log_default_callback);
  if (!ok) return std::nullopt;

  std::vector<Field> fields;
  std::istringstream lines(trace_log);
  std::string line;
  while (std::getline(lines, line)) {
    const auto bracket = line.find("] ");
    if (bracket == std::string::npos) continue;
    std::istringstream words(line.substr(bracket + 2));
    Field f;
    std::string bits, equals;
    if (!(words >> f.position >> f.name >> bits >> equals >> f.value) || equals != "=") continue;
    if (f.name.rfind("rbsp_", 0) == 0) continue;  // trailing bits: compared separately
    fields.push_back(f);
  }
  return fields;
}

std::int64_t value_of(const std::vector<Field>& fields, std::string_view name) {
  for (const auto& f : fields) {
    if (f.name == name) return f.value;
  }
  ADD_FAILURE() << name << " not found";
  return -1;
}

std::size_t position_of(const std::vector<Field>& fields, std::string_view name) {
  for (const auto& f : fields) {
    if (f.name == name) return f.position;
  }
  ADD_FAILURE() << name << " not found";
  return 0;
}

std::vector<Field> before(const std::vector<Field>& fields, std::string_view name) {
  std::vector<Field> out;
  for (const auto& f : fields) {
    if (f.name == name) break;
    out.push_back(f);
  }
  return out;
}

// The NAL unit cut at `bit` (a position libavcodec reported), with `flag` written there in place of
// everything that followed, then the trailing bits: the encoder's SPS as an encoder without a
// bitstream restriction (or without any VUI) would have written it.
Bytes cut_at(const Bytes& nal, std::size_t bit) {
  const Bytes payload = unescape(std::span(nal).subspan(1));
  Writer w;
  w.copy(payload, bit - 8);
  w.put(0, 1);
  w.put(1, 1);
  w.align();
  Bytes out{nal[0]};
  const Bytes escaped = escape(w.bytes());
  out.insert(out.end(), escaped.begin(), escaped.end());
  return out;
}

struct EncoderSettings {
  const char* name;
  bool high = false;
  int reference_frames = 1;
  bool signal_and_aspect = false;
};

struct Encoded {
  Bytes sps, pps;
  std::vector<Bytes> length_prefixed;  // each frame's slices with 4-byte big-endian lengths
  std::vector<bool> key;
};

constexpr int WIDTH = 320, HEIGHT = 240, FRAMES = 12;

Encoded encode(const EncoderSettings& s) {
  Encoded out;
  ISVCEncoder* encoder = nullptr;
  if (WelsCreateSVCEncoder(&encoder) != 0 || encoder == nullptr) {
    ADD_FAILURE() << "no encoder";
    return out;
  }
  SEncParamExt p;
  encoder->GetDefaultParams(&p);
  p.iUsageType = SCREEN_CONTENT_REAL_TIME;
  p.iPicWidth = WIDTH;
  p.iPicHeight = HEIGHT;
  p.fMaxFrameRate = 30;
  p.iTargetBitrate = 800000;
  p.iRCMode = RC_BITRATE_MODE;
  p.iNumRefFrame = s.reference_frames;
  p.uiIntraPeriod = 6;
  p.iEntropyCodingModeFlag = s.high ? 1 : 0;
  p.eSpsPpsIdStrategy = CONSTANT_ID;  // every key frame repeats the one SPS and PPS
  auto& layer = p.sSpatialLayers[0];
  layer.iVideoWidth = WIDTH;
  layer.iVideoHeight = HEIGHT;
  layer.fFrameRate = 30;
  layer.iSpatialBitrate = 800000;
  layer.uiProfileIdc = s.high ? PRO_HIGH : PRO_BASELINE;
  if (s.signal_and_aspect) {
    layer.bVideoSignalTypePresent = true;
    layer.uiVideoFormat = VF_UNDEF;
    layer.bFullRange = true;
    layer.bColorDescriptionPresent = true;
    layer.uiColorPrimaries = CP_BT709;
    layer.uiTransferCharacteristics = TRC_BT709;
    layer.uiColorMatrix = CM_BT709;
    layer.bAspectRatioPresent = true;
    layer.eAspectRatio = ASP_EXT_SAR;
    layer.sAspectRatioExtWidth = 4;
    layer.sAspectRatioExtHeight = 3;
  }
  EXPECT_EQ(encoder->InitializeExt(&p), 0);

  std::vector<std::uint8_t> y(WIDTH * HEIGHT), u(WIDTH * HEIGHT / 4, 128), v(WIDTH * HEIGHT / 4, 128);
  for (int frame = 0; frame < FRAMES; ++frame) {
    for (int row = 0; row < HEIGHT; ++row) {
      for (int col = 0; col < WIDTH; ++col) y[row * WIDTH + col] = static_cast<std::uint8_t>(col * 2 + row + frame * 7);
    }
    SSourcePicture pic{};
    pic.iColorFormat = videoFormatI420;
    pic.iPicWidth = WIDTH;
    pic.iPicHeight = HEIGHT;
    pic.iStride[0] = WIDTH;
    pic.iStride[1] = pic.iStride[2] = WIDTH / 2;
    pic.pData[0] = y.data();
    pic.pData[1] = u.data();
    pic.pData[2] = v.data();
    pic.uiTimeStamp = frame * 33;
    SFrameBSInfo info{};
    EXPECT_EQ(encoder->EncodeFrame(&pic, &info), 0);
    if (info.eFrameType == videoFrameTypeSkip) continue;
    Bytes units;
    for (int l = 0; l < info.iLayerNum; ++l) {
      const auto& L = info.sLayerInfo[l];
      const std::uint8_t* at = L.pBsBuf;
      for (int n = 0; n < L.iNalCount; ++n) {
        const int len = L.pNalLengthInByte[n];
        // OpenH264 puts a 4-byte start code in front of every unit.
        const Bytes unit(at + 4, at + len);
        at += len;
        const int type = unit[0] & 0x1F;
        if (type == 7) {
          EXPECT_TRUE(out.sps.empty() || out.sps == unit);
          out.sps = unit;
        } else if (type == 8) {
          EXPECT_TRUE(out.pps.empty() || out.pps == unit);
          out.pps = unit;
        } else {
          const std::uint32_t n32 = static_cast<std::uint32_t>(unit.size());
          units.insert(units.end(), {static_cast<std::uint8_t>(n32 >> 24), static_cast<std::uint8_t>(n32 >> 16),
                                     static_cast<std::uint8_t>(n32 >> 8), static_cast<std::uint8_t>(n32)});
          units.insert(units.end(), unit.begin(), unit.end());
        }
      }
    }
    out.length_prefixed.push_back(units);
    out.key.push_back(info.eFrameType == videoFrameTypeIDR || info.eFrameType == videoFrameTypeI);
  }
  encoder->Uninitialize();
  WelsDestroySVCEncoder(encoder);
  return out;
}

// Decodes the stream as a viewer would get it; every frame must come out as soon as its access
// unit goes in, which is what max_num_reorder_frames = 0 buys.
void expect_decodes_without_delay(const Encoded& e, const Bytes& sps) {
  const AVCodec* codec = avcodec_find_decoder(AV_CODEC_ID_H264);
  ASSERT_NE(codec, nullptr);
  AVCodecContext* ctx = avcodec_alloc_context3(codec);
  ctx->strict_std_compliance = FF_COMPLIANCE_STRICT;
  ctx->err_recognition = AV_EF_EXPLODE | AV_EF_BITSTREAM | AV_EF_BUFFER | AV_EF_COMPLIANT;
  ctx->thread_count = 1;
  ASSERT_EQ(avcodec_open2(ctx, codec, nullptr), 0);
  AVPacket* packet = av_packet_alloc();
  AVFrame* frame = av_frame_alloc();
  int decoded = 0;
  for (std::size_t i = 0; i < e.length_prefixed.size(); ++i) {
    std::vector<Bytes> sets;
    if (e.key[i]) sets = {sps, e.pps};
    const auto au = from_length_prefixed(e.length_prefixed[i], 4, sets);
    ASSERT_TRUE(au.has_value()) << "frame " << i;
    ASSERT_EQ(av_new_packet(packet, static_cast<int>(au->size())), 0);
    std::memcpy(packet->data, au->data(), au->size());
    ASSERT_EQ(avcodec_send_packet(ctx, packet), 0) << "frame " << i;
    av_packet_unref(packet);
    ASSERT_EQ(avcodec_receive_frame(ctx, frame), 0) << "frame " << i << " was held back";
    EXPECT_EQ(frame->width, WIDTH);
    EXPECT_EQ(frame->height, HEIGHT);
    ++decoded;
    av_frame_unref(frame);
  }
  EXPECT_EQ(ctx->has_b_frames, 0);
  EXPECT_EQ(decoded, static_cast<int>(e.length_prefixed.size()));
  av_frame_free(&frame);
  av_packet_free(&packet);
  avcodec_free_context(&ctx);
}

class SpsCheck : public testing::TestWithParam<EncoderSettings> {};

TEST_P(SpsCheck, RewriteReadsBackFieldByField) {
  const Encoded e = encode(GetParam());
  ASSERT_FALSE(e.sps.empty());
  ASSERT_FALSE(e.pps.empty());
  ASSERT_GT(e.length_prefixed.size(), 2u);
  ASSERT_TRUE(e.key.front());

  const auto original = trace_sps(e.sps);
  ASSERT_TRUE(original.has_value());
  // This encoder already promises no reordering: the rewrite leaves such an SPS alone.
  ASSERT_EQ(value_of(*original, "bitstream_restriction_flag"), 1);
  EXPECT_EQ(without_reordering(e.sps), std::nullopt);
  const std::int64_t refs = value_of(*original, "max_num_ref_frames");
  EXPECT_EQ(refs, GetParam().reference_frames);

  struct Variant {
    const char* name;
    const char* cut_field;  // where the encoder's SPS is cut to make the input
    bool vui_added;
  };
  for (const Variant& v : {Variant{"VUI without restriction", "bitstream_restriction_flag", false},
                           Variant{"no VUI", "vui_parameters_present_flag", true}}) {
    SCOPED_TRACE(v.name);
    const Bytes input = cut_at(e.sps, position_of(*original, v.cut_field));
    const auto input_fields = trace_sps(input);
    ASSERT_TRUE(input_fields.has_value());
    ASSERT_EQ(before(*input_fields, v.cut_field), before(*original, v.cut_field));
    EXPECT_EQ(value_of(*input_fields, v.cut_field), 0);

    const auto rewritten = without_reordering(input);
    ASSERT_TRUE(rewritten.has_value());
    const auto fields = trace_sps(*rewritten);
    ASSERT_TRUE(fields.has_value()) << "libavcodec refused the rewritten SPS";

    // Everything before the cut is the encoder's, bit position for bit position.
    const auto kept = before(*fields, v.cut_field);
    ASSERT_EQ(kept, before(*original, v.cut_field));

    std::vector<std::pair<std::string, std::int64_t>> tail;
    for (std::size_t i = kept.size(); i < fields->size(); ++i) tail.emplace_back((*fields)[i].name, (*fields)[i].value);
    std::vector<std::pair<std::string, std::int64_t>> expected;
    if (v.vui_added) {
      expected = {{"vui_parameters_present_flag", 1},     {"aspect_ratio_info_present_flag", 0},
                  {"overscan_info_present_flag", 0},      {"video_signal_type_present_flag", 0},
                  {"chroma_loc_info_present_flag", 0},    {"timing_info_present_flag", 0},
                  {"nal_hrd_parameters_present_flag", 0}, {"vcl_hrd_parameters_present_flag", 0},
                  {"pic_struct_present_flag", 0}};
    }
    const std::vector<std::pair<std::string, std::int64_t>> restriction{
        {"bitstream_restriction_flag", 1},
        {"motion_vectors_over_pic_boundaries_flag", 1},
        {"max_bytes_per_pic_denom", 2},
        {"max_bits_per_mb_denom", 1},
        {"log2_max_mv_length_horizontal", 16},
        {"log2_max_mv_length_vertical", 16},
        {"max_num_reorder_frames", 0},
        {"max_dec_frame_buffering", refs == 0 ? 1 : refs},
    };
    expected.insert(expected.end(), restriction.begin(), restriction.end());
    EXPECT_EQ(tail, expected);

    expect_decodes_without_delay(e, *rewritten);
  }
}

INSTANTIATE_TEST_SUITE_P(OpenH264, SpsCheck,
                         testing::Values(EncoderSettings{"baseline", false, 1, false},
                                         EncoderSettings{"high_four_refs", true, 4, false},
                                         EncoderSettings{"high_with_signal_and_aspect", true, 2, true}),
                         [](const auto& info) { return std::string(info.param.name); });

}  // namespace
