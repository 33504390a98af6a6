// The viewer session end to end over a real socket, on the manual clock: the handshake and its
// refusals, the streaming loop, renewals, expiry, statistics, pings, key frames, a viewer that
// stops reading, and the diagnostic lines. The stream is a hub and inbox of the test's own.
#include <gtest/gtest.h>

#include <poll.h>
#include <sys/socket.h>

#include <atomic>
#include <chrono>
#include <cstring>
#include <future>
#include <optional>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "ipc/connection.h"
#include "macos/stream/pipeline.h"
#include "macos/stream/tokens.h"
#include "macos/stream/viewer_frames.h"
#include "macos/stream/viewer_session.h"
#include "platform/clock.h"
#include "support/ipc_client.h"
#include "support/ipc_server.h"
#include "support/viewer_client.h"
#include "viewer_protocol/codec.h"

namespace {

using namespace std::chrono_literals;
using macos::stream::Target;
using macos::stream::viewer::Bytes;
namespace proto = morvi_protocol;
namespace viewer = macos::stream::viewer;

using namespace test::viewer;


// Whether the encoder was asked for a key frame (and clears the request).
bool key_requested(macos::stream::Inbox& inbox) {
  auto waiting = std::async(std::launch::async, [&] { return inbox.wait(true, std::nullopt); });
  if (waiting.wait_for(2s) == std::future_status::ready) return waiting.get().key;
  inbox.stop();  // the inbox is done for: this fails the test anyway
  waiting.get();
  return false;
}

proto::SharedBytes video_message(std::uint32_t id, bool key, std::uint64_t pts, std::size_t size = 16) {
  proto::VideoFrame f{7, id, pts, static_cast<std::uint8_t>(key ? 1 : 0), Bytes(size, 0xAB)};
  return *proto::encode_server_message(proto::ServerMessage{f});
}

class ViewerSession : public ::testing::Test {
 protected:
  void SetUp() override {
    clock_ = platform::clock::install_manual(platform::clock::Instant{} + 1000s);
    server_.emplace();
    hub_ = std::make_shared<macos::stream::Hub>();
    inbox_ = std::make_shared<macos::stream::Inbox>();
    viewer::Config config;
    config.tokens = &tokens_;
    config.lifetime = server_->runtime().lifetime();
    config.open = [this](Target target) -> asio::awaitable<viewer::Opened> {
      opened_target_ = target;
      if (refusal_) co_return std::unexpected(*refusal_);
      viewer::Attachment a;
      a.hub = hub_;
      a.inbox = inbox_;
      a.report = [this](bool visible) { reports_.push_back(visible); };
      a.surface_gen = 7;
      a.width = 64;
      a.height = 48;
      a.hold = std::shared_ptr<void>(nullptr, [this](void*) { released_ = true; });
      co_return a;
    };
    ipc::set_viewer_session([config](ipc::Stream s, Target t, std::string ahead) {
      return viewer::session(std::move(s), std::move(t), std::move(ahead), config);
    });
  }
  void TearDown() override {
    ipc::set_viewer_session(nullptr);
    server_.reset();
    platform::clock::uninstall_manual();
  }

  std::string mint(const Target& target = std::nullopt) { return *tokens_.mint(target); }

  // A welcomed viewer whose queue is attached; the key request of its attach is taken.
  std::unique_ptr<ViewerClient> welcomed(std::uint32_t flags = 0) {
    auto v = std::make_unique<ViewerClient>(server_->path());
    EXPECT_TRUE(v->replied());
    last_token_ = mint();
    v->send(hello(last_token_, 1, flags));
    auto welcome = v->read();
    EXPECT_TRUE(welcome && welcome->tag() == 1);
    EXPECT_TRUE(eventually([&] { return !hub_->live_queues().empty(); }));
    EXPECT_TRUE(key_requested(*inbox_));
    return v;
  }
  std::shared_ptr<macos::stream::queue::ViewerQueue> queue() { return hub_->live_queues().at(0); }
  void admit(std::uint32_t id, bool key, std::size_t size = 16) {
    queue()->admit({video_message(id, key, now_us() - 250, size), now_us() - 250, 7, id, key});
  }
  static std::uint64_t now_us() { return macos::stream::now_us(); }

  std::shared_ptr<platform::clock::Manual> clock_;
  macos::stream::tokens::Tokens tokens_;
  std::optional<test::Server> server_;
  std::shared_ptr<macos::stream::Hub> hub_;
  std::shared_ptr<macos::stream::Inbox> inbox_;
  std::optional<viewer::Refusal> refusal_;
  std::optional<Target> opened_target_;
  std::vector<bool> reports_;
  std::atomic<bool> released_{false};
  std::string last_token_;
};

TEST_F(ViewerSession, HandshakeRefusalsEachGetTheirMessageAndCloseThenTheEnd) {
  const std::string token = mint();
  struct Case {
    const char* name;
    Bytes sent;
    std::optional<std::uint16_t> error;  // ErrorMessage code, when one comes first
    std::string message;
    std::uint16_t close;
    std::string reason;
  };
  Bytes oversized{1};
  put32(oversized, 8 * 1024 * 1024 + 1);
  const Case cases[] = {
      {"kind 2", frame(2, hello(token)), {}, "", 1002, "Malformed viewer frame"},
      {"over 8 MiB", oversized, {}, "", 1002, "Malformed viewer frame"},
      {"empty payload", frame(1, {}), 1, "First message must be a client hello", 1002, "Bad hello"},
      {"ping first", frame(1, ping(3)), 1, "First message must be a client hello", 1002, "Bad hello"},
      {"version 0", frame(1, hello(token, 0)), 3, "Server speaks protocol version 1", 1002, "Unsupported version"},
      {"unknown token", frame(1, hello(std::string(64, 'a'))), 2, "Token rejected", 1002, "Token rejected"},
      {"token of another target", frame(1, hello(mint(macos::stream::window::WindowTarget{5}))), 2, "Token rejected",
       1002, "Token rejected"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    ViewerClient v(server_->path());
    ASSERT_TRUE(v.replied());
    v.send_raw(c.sent);
    if (c.error) {
      auto error = v.read();
      ASSERT_TRUE(error);
      EXPECT_EQ(error->tag(), 8);
      EXPECT_EQ(error->error_code(), *c.error);
      EXPECT_EQ(error->error_message(), c.message);
    }
    auto closing = v.read();
    ASSERT_TRUE(closing);
    EXPECT_EQ(closing->kind, 2);
    EXPECT_EQ(closing->close_code(), c.close);
    EXPECT_EQ(closing->close_reason(), c.reason);
    EXPECT_TRUE(v.ended());
  }
  EXPECT_FALSE(opened_target_);  // no refused hello ever opened a stream
}

TEST_F(ViewerSession, AHelloThatNeverCompletesTimesOutAfterTenSeconds) {
  for (const Bytes& sent : {Bytes{}, Bytes{1, 22, 0}}) {  // nothing, or half a frame
    ViewerClient v(server_->path());
    ASSERT_TRUE(v.replied());
    v.send_raw(sent);
    // The session started before the first step, so the close cannot come before ten of them.
    int seconds = 0;
    pollfd pfd{v.fd(), POLLIN, 0};
    while (seconds < 30 && ::poll(&pfd, 1, 150) == 0) {
      clock_->advance(1s);
      ++seconds;
    }
    EXPECT_GE(seconds, 10);
    auto closing = v.read();
    ASSERT_TRUE(closing);
    EXPECT_EQ(closing->close_code(), 1002);
    EXPECT_EQ(closing->close_reason(), "Hello timed out");
    EXPECT_TRUE(v.ended());
  }
}

TEST_F(ViewerSession, ARefusedOpenGetsErrorFiveAndClosesWithTheRefusalsCode) {
  refusal_ = viewer::Refusal{error::Error(error::Code::NoWindow, "Window 5 does not exist"), 4004};
  const Target target = macos::stream::window::WindowTarget{5, macos::stream::window::Size::Expanded};
  ViewerClient v(server_->path(), R"({"window":5,"size":"expanded"})");
  ASSERT_TRUE(v.replied());
  testing::internal::CaptureStderr();
  v.send(hello(mint(target), 2));  // a later version is welcome
  auto error = v.read();
  auto closing = v.read();
  const bool ended = v.ended();
  const std::string lines = testing::internal::GetCapturedStderr();
  ASSERT_TRUE(error && closing);
  EXPECT_EQ(error->error_code(), 5);
  EXPECT_EQ(error->error_message(), "Window 5 does not exist");
  EXPECT_EQ(closing->close_code(), 4004);
  EXPECT_EQ(closing->close_reason(), "Window 5 does not exist");
  EXPECT_TRUE(ended);
  EXPECT_EQ(opened_target_, std::optional<Target>(target));
  EXPECT_EQ(lines, "viewer: open refused 4004: Window 5 does not exist\n");
}

TEST_F(ViewerSession, AHelloSentRightBehindTheRequestIsRead) {
  ViewerClient v(server_->path(), "{}", frame(1, hello(mint())));
  ASSERT_TRUE(v.replied());
  auto welcome = v.read();
  ASSERT_TRUE(welcome);
  ASSERT_EQ(welcome->payload.size(), 15u);
  EXPECT_EQ(welcome->tag(), 1);
  EXPECT_EQ(get16(welcome->payload, 1), 1);  // version
  EXPECT_EQ(get32(welcome->payload, 3), 5u);
  EXPECT_EQ(get16(welcome->payload, 7), 64);
  EXPECT_EQ(get16(welcome->payload, 9), 48);
  EXPECT_EQ(get32(welcome->payload, 11), 7u);
}

TEST_F(ViewerSession, StreamingAnswersEachMessageAndLogsExactLines) {
  testing::internal::CaptureStderr();
  auto v = welcomed(1);
  // The first tick comes at once: Stats before any frame, with nothing written yet.
  auto stats = v->read();
  ASSERT_TRUE(stats);
  ASSERT_EQ(stats->tag(), 10);
  ASSERT_EQ(stats->payload.size(), 39u);
  EXPECT_EQ(get32(stats->payload, 9), 0u);

  hub_->record_encode_time(900);
  admit(1, true, 100);
  admit(2, false, 40);
  for (std::uint32_t id : {1u, 2u}) {
    auto f = v->read();
    ASSERT_TRUE(f);
    EXPECT_EQ(f->tag(), 2);
    EXPECT_EQ(get32(f->payload, 5), id);
  }
  v->send(keyframe_request("lost\nviewer: detached\x01"));
  v->send(report(false));
  v->send(Bytes{7, 1});                  // ClientFlag
  v->send(Bytes{5, 1, 0});               // ClientFlagNote without a note
  v->send(Bytes{2, 1, 0, 0, 0, 2, 9, 1});  // InputBatch of one event
  v->send(ping(0x1122334455667788ULL));
  auto pong = v->read();  // nothing came for the three ignored messages
  ASSERT_TRUE(pong);
  ASSERT_EQ(pong->tag(), 9);
  EXPECT_EQ(get64(pong->payload, 1), 0x1122334455667788ULL);
  EXPECT_EQ(get64(pong->payload, 9), now_us());  // the clock of the pts
  EXPECT_TRUE(key_requested(*inbox_));
  EXPECT_EQ(reports_, std::vector<bool>{false});

  clock_->advance(1s);
  stats = v->read();
  ASSERT_TRUE(stats);
  ASSERT_EQ(stats->tag(), 10);
  EXPECT_EQ(get32(stats->payload, 1), 900u);   // encode p50
  EXPECT_EQ(get32(stats->payload, 9), 250u);   // capture to write p50
  EXPECT_EQ(get32(stats->payload, 13), 250u);
  EXPECT_EQ(stats->payload[38], 60);

  clock_->advance(600s);  // the token's life
  auto closing = v->read_skipping_stats();
  ASSERT_TRUE(closing);
  EXPECT_EQ(closing->kind, 2);
  EXPECT_EQ(closing->close_code(), 4002);
  EXPECT_EQ(closing->close_reason(), "Admission expired");
  EXPECT_TRUE(v->ended());
  ASSERT_TRUE(eventually([&] { return released_.load(); }));
  const std::string lines = testing::internal::GetCapturedStderr();
  std::istringstream in(lines);
  std::vector<std::string> got;
  for (std::string line; std::getline(in, line);) got.push_back(line);
  const std::vector<std::string> expected = {
      "viewer: attached 64x48 surface_gen=7 target=None",
      "viewer: window frames=0 keys=0 bytes=0 encode_p50_us=0 encode_p95_us=0 capture_to_write_p50_us=0 "
      "capture_to_write_p95_us=0 queue_depth=0 dropped_total=0 encoder_dropped_total=0",
      "viewer: first frame id=1 key=true bytes=118 after 0 us, frame age 250 us",
      "viewer: key frame id=1 bytes=118",
      R"(viewer: keyframe request: lost\nviewer: detached\x01)",
      "viewer: report displayed=30 decode_ms=4 present_ms=5 queue_depth=1 drops=0 visible=false",
      "viewer: window frames=2 keys=1 bytes=176 encode_p50_us=900 encode_p95_us=900 capture_to_write_p50_us=250 "
      "capture_to_write_p95_us=250 queue_depth=0 dropped_total=0 encoder_dropped_total=0",
      "viewer: closing 4002: Admission expired",
      "viewer: detached",
  };
  EXPECT_EQ(got, expected);
}

TEST_F(ViewerSession, RenewalsMoveTheDeadlineEitherWayAndARefusedOneCloses) {
  auto v = welcomed();
  const std::string first = last_token_;
  clock_->advance(100s);
  const std::string later = mint();  // lives 100 s longer than the first
  v->send(hello(later, 0));          // a renewal's version is not looked at
  v->send(ping(1));                  // its pong tells that the renewal was handled
  auto renewed = v->read();
  ASSERT_TRUE(renewed);
  EXPECT_EQ(renewed->tag(), 9);
  clock_->advance(550s);  // past the first token's life, within the later one's
  v->send(ping(2));
  auto pong = v->read();
  ASSERT_TRUE(pong);
  EXPECT_EQ(pong->tag(), 9);

  // The first token has expired by now: its renewal is refused.
  v->send(hello(first));
  auto error = v->read();
  ASSERT_TRUE(error);
  EXPECT_EQ(error->tag(), 8);
  EXPECT_EQ(error->error_code(), 2);
  EXPECT_EQ(error->error_message(), "Token rejected");
  auto closing = v->read();
  ASSERT_TRUE(closing);
  EXPECT_EQ(closing->close_code(), 1002);
  EXPECT_EQ(closing->close_reason(), "Token rejected");
  EXPECT_TRUE(v->ended());

  // A token that expires sooner than the deadline moves it earlier.
  auto w = welcomed();
  w->send(hello(later));
  w->send(ping(3));
  auto moved = w->read();
  ASSERT_TRUE(moved);
  EXPECT_EQ(moved->tag(), 9);
  clock_->advance(50s);
  auto expired = w->read();
  ASSERT_TRUE(expired);
  EXPECT_EQ(expired->close_code(), 4002);
  EXPECT_EQ(expired->close_reason(), "Admission expired");
  EXPECT_TRUE(w->ended());
}

TEST_F(ViewerSession, AMalformedMessageMidStreamIsReportedAndVideoGoesOn) {
  auto v = welcomed();
  v->send(report(true, 21));
  auto error = v->read();
  ASSERT_TRUE(error);
  EXPECT_EQ(error->error_code(), 4);
  EXPECT_EQ(error->error_message(), "Client message decode failed: Truncated { offset: 21 }");
  admit(1, true);
  auto video = v->read();
  ASSERT_TRUE(video);
  EXPECT_EQ(video->tag(), 2);
  // A frame of another kind ends the session without a close frame.
  v->send_raw(frame(3, {}));
  EXPECT_TRUE(v->ended());
  EXPECT_TRUE(eventually([&] { return released_.load(); }));
  EXPECT_TRUE(reports_.empty());
}

TEST_F(ViewerSession, TheStreamsFailureClosesWithItsCodeAndMessage) {
  auto v = welcomed();
  hub_->end(4004, "Window 9 closed");
  auto closing = v->read();
  ASSERT_TRUE(closing);
  EXPECT_EQ(closing->kind, 2);
  EXPECT_EQ(closing->close_code(), 4004);
  EXPECT_EQ(closing->close_reason(), "Window 9 closed");
  EXPECT_TRUE(v->ended());
  EXPECT_TRUE(eventually([&] { return released_.load(); }));
}

TEST_F(ViewerSession, AViewerThatStopsReadingIsGoneWithinTenSecondsAndItsShareReleased) {
  testing::internal::CaptureStderr();
  auto v = welcomed();
  // More than the socket's buffers hold: the write cannot complete while nobody reads.
  admit(1, true, 4 * 1024 * 1024);
  ASSERT_TRUE(eventually([&] { return queue()->queued_frames() == 0; }));
  int seconds = 0;
  while (seconds < 30 && !released_.load()) {
    clock_->advance(1s);
    ++seconds;
    std::this_thread::sleep_for(150ms);
  }
  const std::string lines = testing::internal::GetCapturedStderr();
  EXPECT_TRUE(released_.load());
  EXPECT_GE(seconds, 10);
  const std::string ending =
      "viewer: write failed: The viewer connection stopped reading for 10 seconds\nviewer: detached\n";
  EXPECT_NE(lines.find(ending), std::string::npos) << lines;
}

TEST_F(ViewerSession, AQueueOverflowLeadsToAKeyFrameRequest) {
  auto v = welcomed();
  // The session is stuck writing the first frame while nine more arrive: the queue overflows.
  admit(1, true, 2 * 1024 * 1024);
  ASSERT_TRUE(eventually([&] { return queue()->queued_frames() == 0; }));
  for (std::uint32_t id = 2; id <= 10; ++id) admit(id, false);
  EXPECT_TRUE(queue()->key_needed());
  auto first = v->read();  // reading lets the session go on
  ASSERT_TRUE(first);
  EXPECT_EQ(get32(first->payload, 5), 1u);
  EXPECT_TRUE(key_requested(*inbox_));
  admit(11, true);
  auto key = v->read();
  ASSERT_TRUE(key);
  EXPECT_EQ(get32(key->payload, 5), 11u);
}

TEST(ViewerFraming, CloseReasonsAreCutAtCharacterStarts) {
  const std::string ascii(130, 'r');
  EXPECT_EQ(viewer::cut_reason(ascii), ascii.substr(0, 120));
  const std::string split = std::string(119, 'r') + "\xc3\xa9" + "tail";  // é at bytes 120 and 121
  EXPECT_EQ(viewer::cut_reason(split), split.substr(0, 119));
  const std::string whole = std::string(118, 'r') + "\xc3\xa9" + "tail";
  EXPECT_EQ(viewer::cut_reason(whole), whole.substr(0, 120));
  EXPECT_EQ(viewer::cut_reason("short"), "short");
}

}  // namespace
