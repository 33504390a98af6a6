// The viewer encoder over the simulated compression session, with its output decoded by
// libavcodec's H.264 decoder under strict compliance: every access unit must give its picture at
// once, as a viewer's decoder shows it.
#include <gtest/gtest.h>

#include <chrono>
#include <thread>
#include <tuple>

#include "macos/stream/annexb.h"
#include "macos/stream/encode.h"
#include "platform/clock.h"
#include "platform/faults.h"
#include "platform/video.h"
#include "strict_decoder.h"

namespace {

using namespace macos::stream;
using encode::Encoder;
using encode::Output;
using encode::Rate;
namespace video = platform::video;
namespace capture = platform::capture;
namespace faults = platform::faults;
using test::Picture;
using test::StrictDecoder;

const std::string ID = video::Knobs{}.encoder_id;

// A '420v' frame: a diagonal luma ramp moved by `shift`, neutral chroma, or one grey level.
std::shared_ptr<capture::PixelBuffer> frame(std::size_t w, std::size_t h, int shift, std::optional<std::uint8_t> flat = {}) {
  auto [status, buffer] = capture::create_pixel_buffer(w, h, capture::PIXEL_FORMAT_420V, nlohmann::json::object());
  EXPECT_EQ(status, 0);
  EXPECT_EQ(buffer->lock_base_address(false), 0);
  std::uint8_t* y = buffer->writable_base_address_of_plane(0);
  const std::size_t row = buffer->bytes_per_row_of_plane(0);
  EXPECT_GT(row, w);
  for (std::size_t r = 0; r < h; ++r) {
    for (std::size_t c = 0; c < w; ++c) y[r * row + c] = flat ? *flat : static_cast<std::uint8_t>(40 + (c + r + shift) % 160);
  }
  buffer->unlock_base_address(false);
  return buffer;
}

// NAL unit types of an Annex B access unit, in order.
std::vector<int> nal_types(const annexb::Bytes& au) {
  std::vector<int> types;
  for (std::size_t i = 0; i + 4 < au.size(); ++i) {
    if (au[i] == 0 && au[i + 1] == 0 && au[i + 2] == 0 && au[i + 3] == 1) types.push_back(au[i + 4] & 0x1F);
  }
  return types;
}

// The first unit of an access unit (the SPS of a key frame), without start code.
annexb::Bytes first_unit(const annexb::Bytes& au) {
  std::size_t end = 4;
  while (end + 4 <= au.size() && !(au[end] == 0 && au[end + 1] == 0 && au[end + 2] == 0 && au[end + 3] == 1)) ++end;
  return annexb::Bytes(au.begin() + 4, au.begin() + static_cast<std::ptrdiff_t>(std::min(end, au.size())));
}

class EncodeTest : public testing::Test {
 protected:
  void SetUp() override {
    video::reset();
    faults::reset();
  }
  void TearDown() override {
    capture::reset();
    faults::reset();
    video::reset();
  }
  // The standard error lines written while `run` ran.
  template <typename F>
  static std::string stderr_of(F&& run) {
    testing::internal::CaptureStderr();
    run();
    return testing::internal::GetCapturedStderr();
  }
};

Output::Frame frame_of(const Result<Output>& out) {
  EXPECT_TRUE(out.has_value()) << (out ? "" : error::to_string(out.error()));
  if (!out) return {};
  const auto* f = std::get_if<Output::Frame>(&out->value);
  EXPECT_NE(f, nullptr);
  return f ? *f : Output::Frame{};
}

// Streams a few frames and decodes them strictly; returns the key frame's SPS.
annexb::Bytes stream_and_decode(Encoder& encoder, std::size_t w, std::size_t h) {
  StrictDecoder decoder;
  annexb::Bytes sps;
  const std::vector<bool> forced{true, false, false, true, false};
  for (std::size_t i = 0; i < forced.size(); ++i) {
    const auto f = frame_of(encoder.encode(frame(w, h, static_cast<int>(i) * 8), i * 16'667, forced[i]));
    const auto types = nal_types(f.bytes);
    EXPECT_EQ(f.key, forced[i]) << "frame " << i;
    if (forced[i]) {
      EXPECT_GE(types.size(), 3u);
      if (types.size() < 3) return sps;
      EXPECT_EQ(std::vector<int>(types.begin(), types.begin() + 3), (std::vector<int>{7, 8, 5})) << "frame " << i;
      sps = first_unit(f.bytes);
    } else {
      EXPECT_EQ(std::count(types.begin(), types.end(), 7) + std::count(types.begin(), types.end(), 8), 0);
      EXPECT_EQ(std::count(types.begin(), types.end(), 5), 0);
    }
    const auto picture = decoder.decode(f.bytes);
    EXPECT_TRUE(picture && picture->width == static_cast<int>(w) && picture->height == static_cast<int>(h));
    EXPECT_TRUE(picture && picture->key == forced[i]);
    if (!picture || picture->luma.size() != w * h) continue;
    // The picture survives, row padding and all (away from the ramp's wrap, which blurs).
    int far = 0;
    for (std::size_t r = 5; r < h; r += 97) {
      for (std::size_t c = 3; c < w; c += 89) {
        const std::size_t phase = (c + r + i * 8) % 160;
        if (phase < 12 || phase > 148) continue;
        far += std::abs(int{picture->luma[r * w + c]} - static_cast<int>(40 + phase)) > 12;
      }
    }
    EXPECT_EQ(far, 0) << "frame " << i;
  }
  EXPECT_EQ(decoder.context().profile, 77);
  EXPECT_EQ(decoder.context().level, 42);
  EXPECT_EQ(decoder.context().has_b_frames, 0);
  return sps;
}

TEST_F(EncodeTest, DisplayStreamOpensWithLowLatencyAndDecodesWithoutDelay) {
  std::optional<Result<Encoder>> encoder;
  const auto lines = stderr_of([&] { encoder = Encoder::create(1728, 1080, 7'200'000, 60); });
  ASSERT_TRUE(*encoder) << error::to_string(encoder->error());
  EXPECT_EQ((*encoder)->rate(), Rate::LowLatency);
  EXPECT_EQ((*encoder)->name(), ID);
  EXPECT_EQ(lines, "viewer encoder: " + ID + " (LowLatency) passed the encode check at 1728x1080\n");

  const auto records = video::sessions();
  ASSERT_EQ(records.size(), 1u);
  EXPECT_EQ(records[0].specification,
            (nlohmann::json{{"EnableHardwareAcceleratedVideoEncoder", true}, {"EnableLowLatencyRateControl", true}}));
  EXPECT_EQ(records[0].width, 1728);
  EXPECT_EQ(records[0].height, 1080);
  EXPECT_TRUE(records[0].prepared);
  const std::vector<std::pair<std::string, nlohmann::json>> expected{
      {"ProfileLevel", "H264_Main_4_2"},
      {"AllowFrameReordering", false},
      {"RealTime", true},
      {"MaxKeyFrameInterval", 2147483647},
      {"MaxKeyFrameIntervalDuration", 86400.0},
      {"AverageBitRate", 7200000},
      {"ExpectedFrameRate", 60},
      {"ColorPrimaries", "ITU_R_709_2"},
      {"TransferFunction", "ITU_R_709_2"},
      {"YCbCrMatrix", "ITU_R_709_2"},
      {"PixelTransferProperties", {{"ScalingMode", "Letterbox"}}},
  };
  EXPECT_EQ(records[0].properties, expected);
  EXPECT_TRUE(records[0].properties[4].second.is_number_float());
  EXPECT_EQ(records[0].frames, 1u);  // the check frame
  EXPECT_EQ(records[0].forced_keys, 1u);

  const auto sps = stream_and_decode(**encoder, 1728, 1080);
  // Low latency passes the encoder's own SPS: it states no reordering already.
  EXPECT_EQ(annexb::without_reordering(sps), std::nullopt);
}

TEST_F(EncodeTest, FallsBackToRealTimeAndRewritesItsSps) {
  video::set_knobs({.low_latency_available = false});
  std::optional<Result<Encoder>> encoder;
  const auto lines = stderr_of([&] { encoder = Encoder::create(640, 400, 800'000, 15); });
  ASSERT_TRUE(*encoder) << error::to_string(encoder->error());
  EXPECT_EQ((*encoder)->rate(), Rate::RealTime);
  EXPECT_EQ(lines,
            "viewer encoder: low-latency rate control unavailable, falling back to RealTime: Unsupported: "
            "VideoToolbox H.264 LowLatency session creation failed: -12908\n"
            "viewer encoder: " + ID + " (RealTime) passed the encode check at 640x400\n");
  ASSERT_EQ(video::sessions().size(), 1u);
  EXPECT_EQ(video::sessions()[0].specification, (nlohmann::json{{"EnableHardwareAcceleratedVideoEncoder", true}}));

  // Strict decoding holds frames back unless the SPS states that nothing is reordered.
  const auto sps = stream_and_decode(**encoder, 640, 400);
  EXPECT_EQ(annexb::without_reordering(sps), std::nullopt) << "the SPS was sent without a restriction";
}

TEST_F(EncodeTest, FailedLowLatencyCheckFallsBackOnce) {
  faults::set("video_output", faults::Fault::fail(-9).times(1));
  std::optional<Result<Encoder>> encoder;
  const auto lines = stderr_of([&] { encoder = Encoder::create(640, 400, 800'000, 15); });
  ASSERT_TRUE(*encoder);
  EXPECT_EQ((*encoder)->rate(), Rate::RealTime);
  EXPECT_EQ(lines, "viewer encoder: low-latency rate control unavailable, falling back to RealTime: Unsupported: " + ID +
                       " failed the encode check: encoder callback status -9\n"
                       "viewer encoder: " + ID + " (RealTime) passed the encode check at 640x400\n");
  const auto records = video::sessions();
  ASSERT_EQ(records.size(), 2u);
  EXPECT_TRUE(records[0].invalidated);
  EXPECT_FALSE(records[1].invalidated);
}

TEST_F(EncodeTest, RefusedPropertiesFailRequiredOnesAndLogOptionalOnes) {
  struct Case {
    Rate rate;
    std::string key;
    std::string error;  // empty: open goes on and logs
  };
  const Case cases[] = {
      {Rate::LowLatency, "ProfileLevel", "VideoToolbox LowLatency session refused Main 4.2 profile: -5"},
      {Rate::RealTime, "AllowFrameReordering", "VideoToolbox RealTime session refused frame reordering off: -5"},
      {Rate::RealTime, "RealTime", "VideoToolbox RealTime session refused RealTime: -5"},
      {Rate::RealTime, "MaxKeyFrameInterval", "VideoToolbox RealTime session refused key frame interval: -5"},
      {Rate::RealTime, "MaxKeyFrameIntervalDuration",
       "VideoToolbox RealTime session refused key frame interval duration: -5"},
      {Rate::LowLatency, "RealTime", ""},
      {Rate::LowLatency, "MaxKeyFrameIntervalDuration", ""},
      {Rate::RealTime, "AverageBitRate", ""},
      {Rate::LowLatency, "PixelTransferProperties", ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.key);
    video::reset();
    video::set_knobs({.refused_properties = {{c.key, -5}}});
    std::optional<Result<Encoder>> encoder;
    const auto lines = stderr_of([&] { encoder = Encoder::open(640, 400, 800'000, 15, c.rate); });
    if (c.error.empty()) {
      ASSERT_TRUE(*encoder);
      EXPECT_EQ(lines, fmt::format("viewer encoder: {} session refused {}: -5\n", encode::name(c.rate), c.key));
      EXPECT_EQ(video::sessions()[0].properties.size(), 10u);
    } else {
      ASSERT_FALSE(*encoder);
      EXPECT_EQ(encoder->error().code, error::Code::Unsupported);
      EXPECT_EQ(encoder->error().context, c.error);
      EXPECT_EQ(lines, "");
      EXPECT_TRUE(video::sessions()[0].invalidated);
    }
  }
}

TEST_F(EncodeTest, PrepareAndEncoderIdFailuresOnlyShowInTheLog) {
  faults::set("video_prepare", faults::Fault::fail(-12));
  faults::set("video_encoder_id", faults::Fault::fail(-1));
  std::optional<Result<Encoder>> encoder;
  const auto lines = stderr_of([&] { encoder = Encoder::create(320, 200, 800'000, 15); });
  ASSERT_TRUE(*encoder);
  EXPECT_EQ((*encoder)->name(), "unknown encoder");
  EXPECT_EQ(lines, "viewer encoder: prepare to encode returned -12\n"
                   "viewer encoder: unknown encoder (LowLatency) passed the encode check at 320x200\n");
}

TEST_F(EncodeTest, CheckFailures) {
  struct Case {
    std::string name;
    std::function<void()> arm;
    error::Code code;
    std::string message;
  };
  const Case cases[] = {
      {"buffer", [] { faults::set("pixel_buffer_create", faults::Fault::fail(-6662)); }, error::Code::Internal,
       "Encode check frame creation failed: -6662"},
      {"lock", [] { capture::set_knobs({.buffer = capture::BufferFault::Unlockable}); }, error::Code::Internal,
       "Encode check frame could not be locked"},
      {"delta", [] { video::set_knobs({.forced_key_as_delta = true}); }, error::Code::Unsupported,
       ID + " answered a forced key frame with a delta frame"},
      {"callback", [] { faults::set("video_output", faults::Fault::fail(-9)); }, error::Code::Unsupported,
       ID + " failed the encode check: encoder callback status -9"},
      {"submit", [] { faults::set("video_encode_frame", faults::Fault::fail(-3)); }, error::Code::Unsupported,
       ID + " failed the encode check: encode submit returned -3"},
      {"unreadable", [] { faults::set("video_block_copy", faults::Fault::fail(-1)); }, error::Code::Unsupported,
       ID + " failed the encode check: Encoded sample is unreadable"},
      {"dropped", [] { video::set_knobs({.drop_frames = true}); }, error::Code::Unsupported,
       ID + " dropped the encode check frame"},
      {"no sample", [] { video::set_knobs({.no_sample = true}); }, error::Code::Unsupported,
       ID + " dropped the encode check frame"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    video::reset();
    faults::reset();
    capture::reset();
    c.arm();
    std::optional<Result<Encoder>> encoder;
    const auto lines = stderr_of([&] { encoder = Encoder::create(320, 200, 800'000, 15); });
    // Both attempts fail the same way; the RealTime one's error is the answer.
    ASSERT_FALSE(*encoder);
    EXPECT_EQ(encoder->error().code, c.code);
    EXPECT_EQ(encoder->error().context, c.message);
    EXPECT_EQ(lines, fmt::format("viewer encoder: low-latency rate control unavailable, falling back to RealTime: {}\n",
                                 error::to_string(encoder->error())));
    for (const auto& r : video::sessions()) EXPECT_TRUE(r.invalidated);
  }
}

TEST_F(EncodeTest, FrameOutcomes) {
  auto encoder = Encoder::open(320, 200, 800'000, 15, Rate::LowLatency);
  ASSERT_TRUE(encoder);
  struct Case {
    std::string name;
    std::function<void()> arm;
    Output expected;
  };
  const Case cases[] = {
      {"submit", [] { faults::set("video_encode_frame", faults::Fault::fail(-3).times(1)); },
       Output{Output::Failed{"encode submit returned -3"}}},
      {"callback", [] { faults::set("video_output", faults::Fault::fail(-9).times(1)); },
       Output{Output::Failed{"encoder callback status -9"}}},
      {"dropped", [] { video::set_knobs({.drop_frames = true}); }, Output{Output::Dropped{}}},
      {"copy", [] { faults::set("video_block_copy", faults::Fault::fail(-1).times(1)); },
       Output{Output::Failed{"Encoded sample is unreadable"}}},
      {"parameter set", [] { faults::set("video_parameter_set", faults::Fault::fail(-1).times(1)); },
       Output{Output::Failed{"Encoded sample is unreadable"}}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    video::set_knobs({});
    c.arm();
    const auto out = encoder->encode(frame(320, 200, 3), 1000, true);
    ASSERT_TRUE(out);
    EXPECT_EQ(out->value, c.expected.value);
  }
  // Afterwards the session still encodes.
  video::set_knobs({});
  EXPECT_TRUE(frame_of(encoder->encode(frame(320, 200, 5), 2000, true)).key);
}

// A dropped frame is no reference: the delta frame after it decodes against what viewers got.
TEST_F(EncodeTest, DeltaAfterADroppedFrameDecodesFromTheFramesSent) {
  for (const auto& knobs : {video::Knobs{.drop_frames = true}, video::Knobs{.no_sample = true}}) {
    SCOPED_TRACE(knobs.drop_frames ? "dropped" : "no sample");
    video::reset();
    auto encoder = Encoder::open(64, 64, 200'000, 15, Rate::LowLatency);
    ASSERT_TRUE(encoder);
    StrictDecoder decoder;
    ASSERT_TRUE(decoder.decode(frame_of(encoder->encode(frame(64, 64, 0, 16), 0, true)).bytes));
    video::set_knobs(knobs);
    const auto dropped = encoder->encode(frame(64, 64, 0, 235), 1, false);
    ASSERT_TRUE(dropped);
    EXPECT_TRUE(std::holds_alternative<Output::Dropped>(dropped->value));
    video::set_knobs({});
    const auto f = frame_of(encoder->encode(frame(64, 64, 0, 235), 2, false));
    EXPECT_FALSE(f.key);
    const auto p = decoder.decode(f.bytes);
    ASSERT_TRUE(p);
    ASSERT_EQ(p->luma.size(), 64u * 64u);
    EXPECT_NEAR(p->luma[32 * 64 + 32], 235, 8);
  }
}

TEST_F(EncodeTest, ShortLengthFieldsStillGiveAnnexB) {
  for (int length : {1, 2}) {
    SCOPED_TRACE(length);
    video::reset();
    video::set_knobs({.nal_unit_header_length = length});
    auto encoder = Encoder::open(64, 64, 200'000, 15, Rate::LowLatency);
    ASSERT_TRUE(encoder);
    StrictDecoder decoder;
    for (int i = 0; i < 3; ++i) {
      const auto f = frame_of(encoder->encode(frame(64, 64, 0, 16), static_cast<std::uint64_t>(i), i == 0));
      EXPECT_EQ(nal_types(f.bytes).front(), i == 0 ? 7 : 1);
      EXPECT_TRUE(decoder.decode(f.bytes));
    }
  }
}

TEST_F(EncodeTest, FramesOfAnotherSizeAreLetterboxed) {
  auto encoder = Encoder::open(640, 400, 800'000, 15, Rate::LowLatency);
  ASSERT_TRUE(encoder);
  // A tall bright frame fits 400 high and 200 wide: black bars left and right.
  const auto f = frame_of(encoder->encode(frame(300, 600, 0, 200), 0, true));
  StrictDecoder decoder;
  const auto p = decoder.decode(f.bytes);
  ASSERT_TRUE(p);
  ASSERT_EQ(p->width, 640);
  const auto at = [&](int x, int y) { return static_cast<int>(p->luma[static_cast<std::size_t>(y * 640 + x)]); };
  for (int y : {10, 200, 390}) {
    EXPECT_NEAR(at(100, y), 16, 6);
    EXPECT_NEAR(at(540, y), 16, 6);
    EXPECT_NEAR(at(320, y), 200, 6);
  }
}

TEST_F(EncodeTest, LateOutputFailsTheEncodeAndIsDiscardedByTheNext) {
  auto encoder = Encoder::open(320, 200, 800'000, 15, Rate::LowLatency);
  ASSERT_TRUE(encoder);
  auto clock = platform::clock::install_manual();
  video::set_knobs({.output_delay = std::chrono::seconds(3)});
  std::optional<Result<Output>> late;
  std::thread waiting([&] { late = encoder->encode(frame(320, 200, 0, 16), 0, true); });
  // The encode and the callback thread both wait on the clock.
  while (clock->waiters() < 2) std::this_thread::yield();
  clock->advance(std::chrono::seconds(2));
  waiting.join();
  video::set_knobs({});
  ASSERT_FALSE(*late);
  EXPECT_EQ(late->error().code, error::Code::Unsupported);
  EXPECT_EQ(late->error().context, ID + " produced no output within 2 s");

  clock->advance(std::chrono::seconds(1));
  while (video::sessions()[0].outputs < 1) std::this_thread::yield();  // the late key frame is in the Sink
  const auto next = frame_of(encoder->encode(frame(320, 200, 4), 100, false));
  EXPECT_FALSE(next.key) << "the late key frame was taken for this one";
  platform::clock::uninstall_manual();
}

}  // namespace
