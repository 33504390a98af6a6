// The pipeline between capture and viewers: viewer queues, the hub, and encoder threads fed by a
// source, over the simulated compression session (small frames, so that encodes are quick).
#include <gtest/gtest.h>

#include <chrono>
#include <thread>

#include "macos/stream/encoding.h"
#include "macos/stream/pipeline.h"
#include "macos/stream/queue.h"
#include "platform/capture.h"
#include "platform/clock.h"
#include "platform/faults.h"
#include "platform/video.h"
#include "platform/world.h"

namespace {

using namespace macos::stream;
using namespace std::chrono_literals;
using queue::EncodedFrame;
using queue::ViewerQueue;

EncodedFrame message(bool key, std::size_t size = 10, std::uint32_t id = 0) {
  return EncodedFrame{std::make_shared<const std::vector<std::uint8_t>>(size), 0, 0, id, key};
}

TEST(Percentiles, PickTheRoundedRank) {
  using P = std::pair<std::uint32_t, std::uint32_t>;
  EXPECT_EQ(percentiles({}), P(0, 0));
  EXPECT_EQ(percentiles({7}), P(7, 7));
  EXPECT_EQ(percentiles({2, 1}), P(2, 2));
  EXPECT_EQ(percentiles({10, 9, 8, 7, 6, 5, 4, 3, 2, 1}), P(6, 10));
}

TEST(ViewerQueueTest, DeltasWaitForAKeyFrameAndAKeyFrameDropsWhatIsOlder) {
  ViewerQueue q;
  q.admit(message(false));
  q.admit(message(false));
  EXPECT_EQ(q.dropped(), 2u);
  EXPECT_EQ(q.queued_frames(), 0u);
  q.admit(message(true, 30));
  q.admit(message(false));
  q.admit(message(false));
  EXPECT_EQ(q.queued_frames(), 3u);
  EXPECT_EQ(q.queued_bytes(), 50u);
  q.admit(message(true, 5, 9));
  EXPECT_EQ(q.dropped(), 5u);
  EXPECT_EQ(q.queued_bytes(), 5u);
  auto only = q.take();
  ASSERT_TRUE(only);
  EXPECT_EQ(only->id, 9u);
  EXPECT_EQ(q.take(), std::nullopt);
  EXPECT_EQ(q.queued_bytes(), 0u);
}

TEST(ViewerQueueTest, OverflowEmptiesTheQueueAndAsksForAKeyFrame) {
  struct Case {
    const char* name;
    std::vector<std::size_t> delta_sizes;  // after a 100-byte key frame
    bool overflows;
  };
  const Case cases[] = {
      {"nine frames", std::vector<std::size_t>(8, 10), true},
      {"eight frames", std::vector<std::size_t>(7, 10), false},
      {"exactly 8 MiB", {queue::MAX_BYTES - 100}, false},
      {"one byte above 8 MiB", {queue::MAX_BYTES - 99}, true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    ViewerQueue q;
    q.admit(message(true, 100));
    for (auto size : c.delta_sizes) q.admit(message(false, size));
    EXPECT_EQ(q.key_needed(), c.overflows);
    EXPECT_EQ(q.waiting_for_key(), c.overflows);
    EXPECT_EQ(q.dropped(), c.overflows ? c.delta_sizes.size() + 1 : 0u);
    EXPECT_EQ(q.queued_frames(), c.overflows ? 0u : c.delta_sizes.size() + 1);
    if (c.overflows) {
      q.admit(message(false));
      EXPECT_EQ(q.dropped(), c.delta_sizes.size() + 2);
      q.admit(message(true));
      EXPECT_FALSE(q.key_needed());
      EXPECT_EQ(q.queued_frames(), 1u);
    }
  }
}

TEST(ViewerQueueTest, AWakeUpIsKeptForTheNextWaitButAnOverflowGivesNone) {
  ViewerQueue q;
  q.admit(message(true));  // nobody waits yet
  int woken = 0;
  q.notifier().wait([&] { ++woken; });
  EXPECT_EQ(woken, 1);
  for (int i = 0; i < 8; ++i) q.admit(message(false));  // the eighth wakes, nobody waits: kept
  (void)q.take();
  q.notifier().wait([&] { ++woken; });
  EXPECT_EQ(woken, 2);
  q.notifier().wait([&] { ++woken; });
  q.admit(message(false));  // the ninth: an overflow, no wake-up
  EXPECT_EQ(woken, 2);
  q.admit(message(true));
  EXPECT_EQ(woken, 3);
}

TEST(HubTest, KeepsTheFirstFailureAndWakesOnlyCurrentWaiters) {
  Hub hub;
  EXPECT_EQ(hub.failure(), std::nullopt);
  int woken = 0;
  hub.notifier().wait([&] { ++woken; });
  testing::internal::CaptureStderr();
  hub.end(1011, "first");
  hub.end(4004, "second");
  EXPECT_EQ(testing::internal::GetCapturedStderr(), "viewer pipeline: 1011 first\nviewer pipeline: 4004 second\n");
  EXPECT_EQ(hub.failure(), (EndReason{"first", 1011}));
  EXPECT_EQ(woken, 1);
  hub.notifier().wait([&] { ++woken; });  // a wait after the wake-up is not woken by it
  EXPECT_EQ(woken, 1);
}

TEST(HubTest, ForgetsGoneQueuesAndKeepsTheLast120EncodeTimes) {
  Hub hub;
  auto a = hub.attach();
  auto b = hub.attach();
  auto c = hub.attach();
  b.reset();
  EXPECT_EQ(hub.live_queues(), (std::vector<std::shared_ptr<ViewerQueue>>{a, c}));
  EXPECT_EQ(hub.live_queues(), (std::vector<std::shared_ptr<ViewerQueue>>{a, c})) << "live queues stay listed";
  for (std::uint32_t t = 1; t <= 130; ++t) hub.record_encode_time(t);
  // 11 to 130 remain: ranks 60 and 113 of those.
  EXPECT_EQ(hub.encode_percentiles(), (std::pair<std::uint32_t, std::uint32_t>(71, 124)));
}

// ---- encoder threads ----

std::shared_ptr<platform::capture::PixelBuffer> picture(int shade) {
  auto [status, buffer] =
      platform::capture::create_pixel_buffer(64, 64, platform::capture::PIXEL_FORMAT_420V, nlohmann::json::object());
  buffer->lock_base_address(false);
  std::uint8_t* y = buffer->writable_base_address_of_plane(0);
  for (std::size_t i = 0; i < buffer->bytes_per_row_of_plane(0) * 64; ++i) y[i] = static_cast<std::uint8_t>(shade + i % 64);
  buffer->unlock_base_address(false);
  return buffer;
}

// Waits (bounded) until the queue holds a frame, and takes it.
EncodedFrame next(ViewerQueue& q) {
  for (int i = 0; i < 3000; ++i) {
    if (auto f = q.take()) return *f;
    std::this_thread::sleep_for(1ms);
  }
  ADD_FAILURE() << "no frame came";
  return {};
}

std::optional<EndReason> failure_of(Hub& hub) {
  for (int i = 0; i < 20000 && !hub.failure(); ++i) std::this_thread::sleep_for(1ms);
  return hub.failure();
}

class EncodingTest : public testing::Test {
 protected:
  void SetUp() override {
    platform::video::reset();
    platform::faults::reset();
    testing::internal::CaptureStderr();
  }
  void TearDown() override {
    log_ = testing::internal::GetCapturedStderr();
    platform::faults::reset();
    platform::video::reset();
  }
  Result<std::unique_ptr<Encoding>> start(std::shared_ptr<Source> source, std::chrono::nanoseconds period = {},
                                          std::optional<std::uint32_t> window = {}) {
    return Encoding::start(source, 64, 64, 200'000, 15, period, window);
  }
  std::string log_;
};

TEST_F(EncodingTest, FramesReachEveryQueueWithRisingIdsAndPts) {
  auto source = std::make_shared<Source>();
  source->offer(picture(0), 1000);  // a frame before the start is the first one encoded
  auto encoding = start(source);
  ASSERT_TRUE(encoding) << error::to_string(encoding.error());
  auto a = (*encoding)->hub()->attach();
  auto b = (*encoding)->hub()->attach();
  // The first frame may be admitted before the queues exist; a key request brings a key frame.
  (*encoding)->inbox()->request_key();
  auto first = next(*a);
  EXPECT_TRUE(first.key);
  const auto gen = surface_gen();
  ASSERT_TRUE(gen);
  EXPECT_EQ(first.surface_gen, *gen);
  EXPECT_EQ(next(*b).message, first.message) << "one message shared by every viewer";

  // Each frame is captured at the same microsecond as the last pts. The key request may still be
  // served after the first frame (it was encoded before the queues existed, or not), so key frames
  // are skipped until a delta one comes.
  auto last = first;
  std::optional<EncodedFrame> second;
  for (int i = 0; i < 5 && !second; ++i) {
    source->offer(picture(40 + i), last.pts);
    auto f = next(*a);
    if (f.key) {
      last = f;
    } else {
      second = f;
    }
  }
  ASSERT_TRUE(second);
  EXPECT_EQ(second->id, last.id + 1);
  EXPECT_EQ(second->pts, last.pts + 1);
  EXPECT_EQ((*second->message)[0], 2);  // the VideoFrame tag
}

TEST_F(EncodingTest, FailuresEndTheHub) {
  struct Case {
    const char* name;
    std::function<void()> arm;
    std::function<void(Source&)> act;
    std::optional<std::uint32_t> window;
    EndReason expected;
  };
  const Case cases[] = {
      {"callback status", [] { platform::faults::set("video_output", platform::faults::Fault::fail(-9)); },
       [](Source& s) { s.offer(picture(0), 5); }, {}, {"Encoder failed: encoder callback status -9", 1011}},
      {"source ended", [] {}, [](Source& s) { s.end(1011, "Viewer capture stopped: dom (3)"); }, {},
       {"Viewer capture stopped: dom (3)", 1011}},
      {"window gone", [] {}, [](Source& s) { s.end(1011, "Viewer capture stopped: dom (3)"); }, 987654u,
       {"Window 987654 closed", 4004}},
      {"window stream, other code", [] {}, [](Source& s) { s.end(4009, "evicted"); }, 987654u, {"evicted", 4009}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    platform::faults::reset();
    auto source = std::make_shared<Source>();
    auto encoding = start(source, {}, c.window);
    ASSERT_TRUE(encoding);
    c.arm();  // after the check frame
    c.act(*source);
    EXPECT_EQ(failure_of(*(*encoding)->hub()), c.expected);
  }
}

TEST_F(EncodingTest, DroppedFramesAreCountedAndTheFirstSentIsKey) {
  auto source = std::make_shared<Source>();
  auto encoding = start(source);
  ASSERT_TRUE(encoding);
  auto q = (*encoding)->hub()->attach();
  platform::video::set_knobs({.drop_frames = true});
  source->offer(picture(0), 10);
  for (int i = 0; i < 3000 && (*encoding)->hub()->encoder_dropped() == 0; ++i) std::this_thread::sleep_for(1ms);
  EXPECT_EQ((*encoding)->hub()->encoder_dropped(), 1u);
  platform::video::set_knobs({});
  source->offer(picture(30), 20);
  const auto first = next(*q);
  EXPECT_TRUE(first.key);
  EXPECT_EQ(first.id, 0u);
  EXPECT_EQ(first.pts, 20u);
  EXPECT_EQ((*encoding)->hub()->failure(), std::nullopt);
}

TEST_F(EncodingTest, AnEndGivenBeforeTheStartReachesTheNewEncoding) {
  auto source = std::make_shared<Source>();
  source->end(1011, "gone");
  auto encoding = start(source);
  ASSERT_TRUE(encoding);
  EXPECT_EQ(failure_of(*(*encoding)->hub()), (EndReason{"gone", 1011}));
}

TEST_F(EncodingTest, StartAndDropAreLogged) {
  {
    auto source = std::make_shared<Source>();
    auto encoding = start(source, {}, 7u);
    ASSERT_TRUE(encoding);
    source->offer(picture(0), 5);
  }
  const auto log = testing::internal::GetCapturedStderr();
  testing::internal::CaptureStderr();
  const std::string id = platform::video::Knobs{}.encoder_id;
  EXPECT_NE(log.find("viewer pipeline: 64x64 on " + id + " (LowLatency), 200000 bit/s, 15 fps, window Some(7)\n"),
            std::string::npos) << log;
  EXPECT_TRUE(log.ends_with("viewer pipeline: 64x64 stopped\n")) << log;
}

TEST_F(EncodingTest, EncoderCreationFailureIsTheStartsError) {
  platform::faults::set("video_session_create", platform::faults::Fault::fail(-3));
  auto encoding = start(std::make_shared<Source>());
  ASSERT_FALSE(encoding);
  EXPECT_EQ(encoding.error().context, "VideoToolbox H.264 RealTime session creation failed: -3");
}

// Pacing on the manual clock: a frame is encoded at most once a period, the latest one winning,
// and a key frame served between two deadlines does not move them.
TEST_F(EncodingTest, PacingKeepsACadenceThatKeyRequestsDoNotPush) {
  auto clock = platform::clock::install_manual(platform::clock::Instant{} + 1h);
  auto source = std::make_shared<Source>();
  auto encoding = start(source, 66'666'666ns);
  ASSERT_TRUE(encoding);
  auto q = (*encoding)->hub()->attach();
  const auto t0 = now_us();
  source->offer(picture(0), t0);  // the first frame sent is a key frame without a request
  const auto first = next(*q);
  EXPECT_TRUE(first.key);

  // Within the first period: a key request is served at once, frames wait for the deadline.
  clock->advance(10ms);
  (*encoding)->inbox()->request_key();
  const auto key = next(*q);
  EXPECT_TRUE(key.key);
  EXPECT_EQ(key.pts, t0 + 10'000) << "the last frame again, at the time of the request";
  for (int i = 2; i <= 6; ++i) {
    clock->advance(10ms);
    source->offer(picture(i * 10), t0 + static_cast<std::uint64_t>(i) * 10'000);
  }
  while (clock->waiters() < 1) std::this_thread::yield();  // the encoder waits for the deadline
  EXPECT_EQ(q->take(), std::nullopt);
  clock->advance(7ms);  // 67 ms: past the first deadline
  const auto paced = next(*q);
  EXPECT_FALSE(paced.key);
  EXPECT_EQ(paced.pts, t0 + 60'000) << "the latest frame wins";

  // After a pause longer than a period the next frame goes at once.
  clock->advance(500ms);
  source->offer(picture(99), now_us());
  EXPECT_EQ(next(*q).pts, now_us());
  encoding->reset();
  platform::clock::uninstall_manual();
}

}  // namespace
