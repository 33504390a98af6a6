// The simulated compression session: creation, its output contract (once per frame, on its own
// thread, AVCC data with parameter sets in the format description) and invalidation.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <mutex>
#include <thread>

#include "platform/clock.h"
#include "platform/faults.h"
#include "platform/video.h"

namespace {

namespace video = platform::video;
namespace capture = platform::capture;

struct Collected {
  std::mutex mutex;
  std::vector<std::tuple<int, std::uint32_t, std::optional<video::SampleBuffer>, std::thread::id, void*>> outputs;
};

void collect(void* reference, void* frame, int status, std::uint32_t flags, const video::SampleBuffer* sample) {
  auto& c = *static_cast<Collected*>(reference);
  std::lock_guard lock(c.mutex);
  c.outputs.emplace_back(status, flags, sample ? std::optional(*sample) : std::nullopt, std::this_thread::get_id(), frame);
}

std::size_t count(Collected& c) {
  std::lock_guard lock(c.mutex);
  return c.outputs.size();
}

std::shared_ptr<capture::PixelBuffer> black(std::size_t w, std::size_t h) {
  return capture::create_pixel_buffer(w, h, capture::PIXEL_FORMAT_420V, nlohmann::json::object()).second;
}

class VideoTest : public testing::Test {
 protected:
  void SetUp() override {
    video::reset();
    platform::faults::reset();
  }
  void TearDown() override {
    platform::faults::reset();
    video::reset();
  }
};

TEST_F(VideoTest, CreationRefusals) {
  Collected c;
  const nlohmann::json low{{"EnableLowLatencyRateControl", true}};
  EXPECT_EQ(video::create_compression_session(641, 400, video::CODEC_H264, {}, {}, collect, &c).status,
            video::PARAMETER_ERROR);
  EXPECT_EQ(video::create_compression_session(640, 400, 0x68766331, {}, {}, collect, &c).status, video::PARAMETER_ERROR);
  video::set_knobs({.low_latency_available = false});
  EXPECT_EQ(video::create_compression_session(640, 400, video::CODEC_H264, low, {}, collect, &c).status,
            video::ENCODER_UNAVAILABLE);
  EXPECT_EQ(video::create_compression_session(640, 400, video::CODEC_H264, {}, {}, collect, &c).status, 0);
  platform::faults::set("video_session_create", platform::faults::Fault::fail(-7));
  EXPECT_EQ(video::create_compression_session(640, 400, video::CODEC_H264, {}, {}, collect, &c).status, -7);
}

TEST_F(VideoTest, EachFrameComesBackOnceOnTheSessionsThread) {
  Collected c;
  auto created = video::create_compression_session(320, 200, video::CODEC_H264, {}, {}, collect, &c);
  ASSERT_EQ(created.status, 0);
  auto& session = *created.session;
  int refs[3];
  for (int i = 0; i < 3; ++i) {
    std::optional<video::Value> force;
    if (i == 0) force = video::Value{{"ForceKeyFrame", true}};
    ASSERT_EQ(session.encode_frame(black(320, 200), {i, video::TIME_SCALE_MICROSECONDS, 1, 0}, {}, force, &refs[i], nullptr), 0);
  }
  // A buffer of another format is refused at submission, with no callback.
  auto bgra = std::make_shared<capture::PixelBuffer>(capture::PIXEL_FORMAT_BGRA, 2, 2,
                                                     std::vector<capture::PixelBuffer::Plane>{{2, 2, 8, 0}},
                                                     std::vector<std::uint8_t>(16));
  EXPECT_EQ(session.encode_frame(bgra, {}, {}, {}, nullptr, nullptr), video::BAD_DATA);
  while (count(c) < 3) std::this_thread::yield();
  session.invalidate();
  ASSERT_EQ(count(c), 3u);
  for (int i = 0; i < 3; ++i) {
    auto& [status, flags, sample, thread, frame] = c.outputs[static_cast<std::size_t>(i)];
    EXPECT_EQ(status, 0);
    EXPECT_EQ(flags, 0u);
    EXPECT_NE(thread, std::this_thread::get_id());
    EXPECT_EQ(frame, &refs[i]);
    ASSERT_TRUE(sample && sample->data_buffer && sample->format_description);
    EXPECT_EQ((*sample->attachments)[0]["NotSync"], i != 0);
    const auto& sets = sample->format_description->parameter_sets;
    ASSERT_EQ(sets.size(), 2u);
    EXPECT_EQ(sets[0][0] & 0x1F, 7);
    EXPECT_EQ(sets[1][0] & 0x1F, 8);
    // The data is a whole number of length-prefixed slices, none a parameter set.
    const auto& data = sample->data_buffer->bytes;
    std::size_t at = 0;
    while (at + 4 <= data.size()) {
      const std::size_t n = std::size_t{data[at]} << 24 | std::size_t{data[at + 1]} << 16 | std::size_t{data[at + 2]} << 8 | data[at + 3];
      ASSERT_LE(at + 4 + n, data.size());
      EXPECT_EQ(data[at + 4] & 0x1F, i == 0 ? 5 : 1);
      at += 4 + n;
    }
    EXPECT_EQ(at, data.size());
  }
  EXPECT_EQ(video::sessions()[0].frames, 3u);
  EXPECT_EQ(video::sessions()[0].forced_keys, 1u);
  EXPECT_TRUE(video::sessions()[0].invalidated);
}

TEST_F(VideoTest, NoCallbackAfterInvalidate) {
  Collected c;
  auto created = video::create_compression_session(320, 200, video::CODEC_H264, {}, {}, collect, &c);
  ASSERT_EQ(created.status, 0);
  auto clock = platform::clock::install_manual();
  video::set_knobs({.output_delay = std::chrono::seconds(1)});
  ASSERT_EQ(created.session->encode_frame(black(320, 200), {}, {}, {}, nullptr, nullptr), 0);
  while (clock->waiters() < 1) std::this_thread::yield();  // the output is on its way
  created.session->invalidate();  // returns without the clock moving
  clock->advance(std::chrono::seconds(1));
  platform::clock::uninstall_manual();
  EXPECT_EQ(count(c), 0u);
  EXPECT_EQ(created.session->encode_frame(black(320, 200), {}, {}, {}, nullptr, nullptr), video::INVALID_SESSION);
}

}  // namespace
