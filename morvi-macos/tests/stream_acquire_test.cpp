// The stream registry over the simulated desktop on the manual clock: sharing captures and
// encoders, the window limit and eviction, the hidden rule, releases, and the failures of capture
// and encoder starts, each leaving nothing counted or running.
#include "macos/stream/acquire.h"

#include <gtest/gtest.h>

#include <array>
#include <functional>
#include <string>

#include <fmt/format.h>

#include "platform/capture.h"
#include "platform/clock.h"
#include "platform/faults.h"
#include "platform/video.h"
#include "platform/world.h"
#include "support/capture_support.h"
#include "support/ticker.h"

namespace {

using namespace macos::stream;
using namespace std::chrono_literals;
using error::Code;
using window::Size;
namespace pc = platform::capture;
namespace world = platform::world;

class StreamAcquire : public ::testing::Test {
 protected:
  void SetUp() override {
    clock_ = platform::clock::install_manual(platform::clock::Instant{} + 1h);
    world::reset();
    platform::faults::reset();
    pc::reset();
    platform::video::reset();
    before_ = world::read([](const world::World& w) { return std::pair(w.front, w.pointer); });
  }
  void TearDown() override {
    wait_for_releases();
    EXPECT_EQ(display_viewers(), std::nullopt) << "display stream left running";
    EXPECT_TRUE(window_slots().empty()) << "window slots left listed";
    EXPECT_EQ(pc::running_streams(), 0);
    EXPECT_EQ(viewer_permits()->available(), MAX_VIEWERS);
    const auto after = world::read([](const world::World& w) { return std::pair(w.front, w.pointer); });
    EXPECT_EQ(after.first, before_.first) << "front application changed";
    EXPECT_EQ(after.second.x, before_.second.x);
    EXPECT_EQ(after.second.y, before_.second.y);
    fail_release_threads(false);
    platform::faults::reset();
    pc::reset();
    platform::video::reset();
    world::reset();
    platform::clock::uninstall_manual();
  }

  static ViewerPermit permit() {
    auto p = ipc::Permits::try_acquire(viewer_permits());
    EXPECT_TRUE(p);
    return std::move(*p);
  }

  static std::uint32_t window_titled(const std::string& title) {
    return world::read([&](const world::World& w) {
      for (auto& win : w.windows)
        if (win.title == title) return static_cast<std::uint32_t>(win.number);
      return std::uint32_t{0};
    });
  }

  static Attached attach(std::uint32_t window, Size size) {
    auto a = acquire_window(permit(), window, size);
    EXPECT_TRUE(a) << (a ? "" : a.error().error.context);
    return std::move(*a);
  }

  // The viewers of one size of the slot's stream, none when that encoding is not running.
  static std::optional<std::size_t> viewers(const Attached& a, Size size) {
    auto& slot = *a.owner()->slot;
    std::lock_guard lock(slot.stream_mutex);
    if (!slot.stream) return std::nullopt;
    for (auto& [s, e] : slot.stream->encodings)
      if (s == size) return e->viewers;
    return std::nullopt;
  }

  // Waits, moving the clock, until the encoder of `a` has ended its hub.
  void await_failure(const Attached& a) {
    test::eventually([&] {
      if (a.hub()->failure()) return true;
      clock_->advance(50ms);
      return false;
    });
  }

  std::shared_ptr<platform::clock::Manual> clock_;
  std::pair<pid_t, world::Point> before_;
};

TEST(StreamSizes, FitTheBoxesOfEachStreamKind) {
  using P = std::pair<std::uint16_t, std::uint16_t>;
  struct Case {
    std::uint64_t w, h;
    P small, expanded;
  };
  const Case cases[] = {
      {3000, 2000, {600, 400}, {1200, 800}}, {1000, 500, {640, 320}, {1000, 500}},
      {1281, 801, {638, 400}, {1278, 800}},  {100, 50, {100, 64}, {100, 64}},
      {5, 5, {64, 64}, {64, 64}},            {1066, 800, {532, 400}, {1066, 800}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(::testing::PrintToString(std::pair(c.w, c.h)));
    EXPECT_EQ(fit(c.w, c.h, 640, 400), c.small);
    EXPECT_EQ(fit(c.w, c.h, 1280, 800), c.expanded);
  }
  EXPECT_EQ(display_bit_rate(1920, 1080), 8'000'000u);
  EXPECT_EQ(display_bit_rate(1440, 900), 5'000'000u);
  EXPECT_EQ(display_bit_rate(1280, 720), 4'000'000u);

  using U = std::pair<std::uint64_t, std::uint64_t>;
  EXPECT_EQ(capture::display_size(2880, 1800), U(1728, 1080));
  EXPECT_EQ(capture::display_size(1920, 1080), U(1920, 1080));
  EXPECT_EQ(capture::display_size(1280, 800), U(1280, 800));
  EXPECT_EQ(window::capture_size(2000, 1400), U(1142, 800));
  EXPECT_EQ(window::capture_size(40, 30), U(64, 64));

  const auto tall = window::letterbox(1280, 800, 600, 800);
  EXPECT_EQ((std::array{tall.x, tall.y, tall.width, tall.height}), (std::array{340.0, 0.0, 600.0, 800.0}));
  const auto wide = window::letterbox(1280, 800, 1600, 800);
  EXPECT_EQ((std::array{wide.x, wide.y, wide.width, wide.height}), (std::array{0.0, 80.0, 1280.0, 640.0}));
}

TEST(StreamWatch, HiddenSinceFollowsTheReportsAndForgetsStaleOnes) {
  auto clock = platform::clock::install_manual(platform::clock::Instant{} + 1h);
  const auto t0 = platform::clock::now();
  Watch w;
  EXPECT_EQ(w.hidden_since(t0), std::nullopt) << "visible at creation";
  clock->advance(1s);
  w.report(false);
  clock->advance(1s);
  w.report(false);  // still hidden: the first hidden report counts
  EXPECT_EQ(w.hidden_since(platform::clock::now()), t0 + 1s);
  EXPECT_EQ(w.hidden_since(t0 + 2s + 120s), t0 + 1s) << "a report exactly 120 s old still counts";
  EXPECT_EQ(w.hidden_since(t0 + 2s + 121s), std::nullopt);
  w.report(true);
  EXPECT_EQ(w.hidden_since(platform::clock::now()), std::nullopt);
  clock->advance(5s);
  w.report(false);
  EXPECT_EQ(w.hidden_since(platform::clock::now()), t0 + 7s);
  platform::clock::uninstall_manual();
}

TEST_F(StreamAcquire, DisplayViewersShareOneCaptureAndEncoder) {
  ::testing::internal::CaptureStderr();
  {
    auto a = acquire_display(permit());
    ASSERT_TRUE(a) << a.error().error.context;
    auto b = acquire_display(permit());
    ASSERT_TRUE(b);
    EXPECT_EQ(a->width(), 1728);
    EXPECT_EQ(a->height(), 1080);
    EXPECT_EQ(a->hub(), b->hub());
    EXPECT_EQ(a->surface_gen(), b->surface_gen());
    EXPECT_EQ(display_viewers(), 2u);
    EXPECT_EQ(viewer_permits()->available(), MAX_VIEWERS - 2);
    EXPECT_EQ(pc::running_streams(), 1);

    const auto records = pc::streams();
    ASSERT_EQ(records.size(), 1u);
    const auto& c = records[0].configuration;
    EXPECT_EQ(std::pair(c.width, c.height), std::pair(std::size_t{1728}, std::size_t{1080}));
    EXPECT_TRUE(c.scales_to_fit && c.preserves_aspect_ratio && !c.shows_cursor);
    EXPECT_EQ(c.pixel_format, pc::PIXEL_FORMAT_420V);
    EXPECT_EQ(c.queue_depth, 6);
    EXPECT_EQ(c.minimum_frame_interval, (pc::Time{1, 66, 1, 0}));
    EXPECT_EQ(c.destination_rect, std::nullopt);
    ASSERT_TRUE(records[0].filter.display);

    a = Acquired(std::unexpected(Refusal{}));  // the first viewer leaves
    wait_for_releases();
    EXPECT_EQ(display_viewers(), 1u);
    EXPECT_EQ(viewer_permits()->available(), MAX_VIEWERS - 1);
  }
  wait_for_releases();
  EXPECT_EQ(display_viewers(), std::nullopt);
  EXPECT_EQ(pc::running_streams(), 0);
  const auto err = ::testing::internal::GetCapturedStderr();
  EXPECT_NE(err.find("viewer pipeline: 1728x1080 on sim.video.h264 (LowLatency), 7200000 bit/s, 60 fps, window None\n"),
            std::string::npos)
      << err;
}

TEST_F(StreamAcquire, WindowSizesShareTheCaptureAndStopWithTheLastViewer) {
  const auto edit = window_titled("Untitled");
  ::testing::internal::CaptureStderr();
  {
    auto small1 = attach(edit, Size::Small);
    auto small2 = attach(edit, Size::Small);
    EXPECT_EQ(small1.width(), 532);
    EXPECT_EQ(small1.height(), 400);
    EXPECT_EQ(small1.hub(), small2.hub());
    EXPECT_EQ(viewers(small1, Size::Small), 2u);
    {
      auto expanded = attach(edit, Size::Expanded);
      EXPECT_EQ(expanded.width(), 1066);
      EXPECT_EQ(expanded.height(), 800);
      EXPECT_NE(expanded.hub(), small1.hub());
      EXPECT_EQ(expanded.owner()->slot, small1.owner()->slot);
      EXPECT_EQ(expanded.owner()->stream, small1.owner()->stream);
      EXPECT_EQ(pc::streams().size(), 1u) << "one capture for both sizes";
      const auto sessions = platform::video::sessions();
      ASSERT_EQ(sessions.size(), 2u);
      EXPECT_EQ(std::pair(sessions[1].width, sessions[1].height), std::pair(1066, 800));

      small1 = attach(edit, Size::Small);  // the old hold of small1 is released
      wait_for_releases();
      EXPECT_EQ(viewers(small1, Size::Small), 2u);
    }
    wait_for_releases();
    EXPECT_EQ(viewers(small1, Size::Expanded), std::nullopt) << "the expanded encoder left with its viewer";
    EXPECT_EQ(pc::running_streams(), 1);
    const auto slot = small1.owner()->slot;
    small1 = std::move(small2);
    wait_for_releases();
    EXPECT_EQ(viewers(small1, Size::Small), 1u);
    EXPECT_FALSE(slot->retired());
  }
  wait_for_releases();
  EXPECT_EQ(pc::running_streams(), 0);
  const auto err = ::testing::internal::GetCapturedStderr();
  EXPECT_NE(err.find(fmt::format("viewer window {}: native 1280x960, capturing 1066x800 at 24 fps\n", edit)),
            std::string::npos)
      << err;
  EXPECT_NE(err.find(fmt::format("viewer window {}: stream stopped\n", edit)), std::string::npos) << err;
}

TEST_F(StreamAcquire, AFourthWindowWaitsThenIsRefusedOrEvictsTheLongestHiddenSlot) {
  const std::uint32_t a = window_titled("Untitled"), b = window_titled("Start Page"), c = window_titled("Downloads"),
                      d = window_titled("Notes");
  auto va = attach(a, Size::Small);
  auto vb = attach(b, Size::Small);
  auto vc = attach(c, Size::Small);

  {
    testing_support::Ticker ticker(clock_);
    const auto start = platform::clock::now();
    auto refused = acquire_window(permit(), d, Size::Small);
    ASSERT_FALSE(refused);
    EXPECT_EQ(refused.error().close, CLOSE_LIMIT);
    EXPECT_EQ(refused.error().error.code, Code::Busy);
    EXPECT_EQ(refused.error().error.context, "This Mac already streams 3 windows, each to a visible viewer");
    const auto waited = platform::clock::now() - start;
    EXPECT_GE(waited, 1500ms);
    EXPECT_LT(waited, 1700ms);
  }
  EXPECT_EQ(viewer_permits()->available(), MAX_VIEWERS - 3);

  // b hidden first, then c: b has been unwatched longer and goes.
  vb.watch()->report(false);
  clock_->advance(1s);
  vc.watch()->report(false);
  clock_->advance(1s);
  ::testing::internal::CaptureStderr();
  auto vd = attach(d, Size::Small);
  const auto err = ::testing::internal::GetCapturedStderr();
  EXPECT_NE(err.find(fmt::format("viewer window {}: dropped for window {} while no viewer was visible\n", b, d)),
            std::string::npos)
      << err;
  ASSERT_TRUE(vb.hub()->failure());
  EXPECT_EQ(*vb.hub()->failure(), (EndReason{fmt::format("Dropped for window {} while no viewer was visible", d), 4009}));
  EXPECT_TRUE(vb.owner()->slot->retired());
  EXPECT_FALSE(vc.hub()->failure());
  EXPECT_EQ(window_slots().size(), 3u);
  EXPECT_EQ(pc::running_streams(), 3);
}

TEST_F(StreamAcquire, SlotsWithAVisibleStaleOrGoneViewerAreNotEvicted) {
  const std::uint32_t a = window_titled("Untitled"), b = window_titled("Start Page"), c = window_titled("Downloads"),
                      d = window_titled("Notes");
  auto va1 = attach(a, Size::Small);
  auto va2 = attach(a, Size::Small);
  va2.watch()->report(false);  // one visible, one hidden
  auto vb = attach(b, Size::Small);
  vb.watch()->report(false);
  clock_->advance(121s);  // b's only report is now stale
  auto vc = std::optional(attach(c, Size::Small));
  auto c_slot = vc->owner()->slot;
  vc.reset();  // c's viewers all left: its stream stops and its place frees at once
  wait_for_releases();
  EXPECT_TRUE(c_slot->retired());

  auto vd = attach(d, Size::Small);  // takes c's free place, no eviction
  EXPECT_FALSE(va1.hub()->failure());
  EXPECT_FALSE(vb.hub()->failure());

  testing_support::Ticker ticker(clock_);
  auto refused = acquire_window(permit(), c, Size::Small);
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().close, CLOSE_LIMIT);
}

TEST_F(StreamAcquire, AClosedWindowEndsItsViewersAndAResizedOneIsLetterboxed) {
  const auto edit = window_titled("Untitled");
  ::testing::internal::CaptureStderr();
  auto v = attach(edit, Size::Small);
  const auto id = pc::streams().at(0).id;

  world::change([&](world::World& w) {
    auto* win = world::find_window(w, edit);
    world::set_bounds(w, edit, {win->bounds.x, win->bounds.y, 800, 400});
  });
  test::eventually([&] {
    if (pc::stream(id)->updates > 0) return true;
    clock_->advance(50ms);
    return false;
  });
  const auto c = pc::stream(id)->configuration;
  EXPECT_EQ(std::pair(c.width, c.height), std::pair(std::size_t{1066}, std::size_t{800})) << "the capture size stays";
  ASSERT_TRUE(c.destination_rect);
  EXPECT_DOUBLE_EQ(c.destination_rect->width, 1066);
  EXPECT_DOUBLE_EQ(c.destination_rect->height, 533);
  EXPECT_DOUBLE_EQ(c.destination_rect->y, 133.5);

  world::change([&](world::World& w) { world::close_window(w, edit); });
  await_failure(v);
  EXPECT_EQ(*v.hub()->failure(), (EndReason{fmt::format("Window {} closed", edit), 4004}));

  auto again = acquire_window(permit(), edit, Size::Small);
  ASSERT_FALSE(again);
  EXPECT_EQ(again.error().close, CLOSE_NO_WINDOW);
  EXPECT_EQ(again.error().error.context, fmt::format("Window {} is not in current shareable content", edit));
  EXPECT_EQ(window_slots().size(), 0u) << "the slot of the failed start is retired";
  const auto err = ::testing::internal::GetCapturedStderr();
  EXPECT_NE(err.find(fmt::format("viewer window {}: resized to 800x400 pt\n", edit)), std::string::npos) << err;
  EXPECT_NE(err.find(fmt::format("viewer window {}: closed\n", edit)), std::string::npos) << err;
}

TEST_F(StreamAcquire, CaptureFailuresRefuseAndLeaveNothingCounted) {
  const auto edit = window_titled("Untitled");
  struct Case {
    const char* name;
    std::function<void()> arm;
    bool window;
    Code code;
    std::string message;
    std::uint16_t close;
  };
  const std::string domain(pc::STREAM_ERROR_DOMAIN);
  const Case cases[] = {
      {"content fails", [] { platform::faults::set("capture_content", platform::faults::Fault::fail(-3805)); }, false,
       Code::CaptureFailed, "Shareable content enumeration failed: " + domain + " (-3805)", CLOSE_FAILED},
      {"content empty", [] { pc::set_knobs(pc::Knobs{.content = pc::Answer::Empty}); }, true, Code::CaptureFailed,
       "Shareable content enumeration returned no result or error", CLOSE_FAILED},
      {"output refused", [] { platform::faults::set("capture_add_output", platform::faults::Fault::fail(-3802)); },
       true, Code::CaptureFailed, "Viewer capture output failed: " + domain + " (-3802)", CLOSE_FAILED},
      {"start refused", [] { platform::faults::set("capture_start", platform::faults::Fault::fail(-3803)); }, false,
       Code::CaptureFailed, "Viewer capture start failed: " + domain + " (-3803)", CLOSE_FAILED},
      {"window absent from the content",
       [edit] { pc::set_knobs(pc::Knobs{.absent_windows = {edit}}); }, true, Code::NoWindow,
       fmt::format("Window {} is not in current shareable content", edit), CLOSE_NO_WINDOW},
      {"encoder refused", [] { platform::faults::set("video_session_create", platform::faults::Fault::fail(-12902)); },
       true, Code::Internal, "", CLOSE_FAILED},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    c.arm();
    auto r = c.window ? acquire_window(permit(), edit, Size::Small) : acquire_display(permit());
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().close, c.close);
    if (!c.message.empty()) {
      EXPECT_EQ(r.error().error.code, c.code);
      EXPECT_EQ(r.error().error.context, c.message);
    }
    EXPECT_EQ(viewer_permits()->available(), MAX_VIEWERS);
    EXPECT_EQ(pc::running_streams(), 0);
    EXPECT_TRUE(window_slots().empty());
    EXPECT_EQ(display_viewers(), std::nullopt);
    platform::faults::reset();
    pc::reset();
  }

  world::change([](world::World& w) { w.permissions.screen_recording = false; });
  auto denied = acquire_window(permit(), edit, Size::Expanded);
  world::change([](world::World& w) { w.permissions.screen_recording = true; });
  ASSERT_FALSE(denied);
  EXPECT_EQ(denied.error().error.code, Code::PermissionDenied);
  EXPECT_EQ(denied.error().error.context, "Screen Recording permission is not granted");
}

TEST_F(StreamAcquire, AStartThatTimesOutReleasesTheLateStream) {
  platform::faults::set("capture_start", platform::faults::Fault::never());
  {
    testing_support::Ticker ticker(clock_);
    auto r = acquire_display(permit());
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().error.code, Code::Timeout);
    EXPECT_EQ(r.error().error.context, "Viewer capture did not start within 3 seconds");
    EXPECT_EQ(r.error().close, CLOSE_FAILED);
  }
  EXPECT_EQ(platform::faults::blocked("capture_start"), 1);
  platform::faults::release("capture_start");
  test::eventually([] { return platform::faults::blocked("capture_start") == 0; });
  const auto record = pc::streams().at(0);
  EXPECT_GE(record.stops, 1);
  EXPECT_FALSE(record.running) << "the late start finds its stream stopped";

  pc::set_knobs(pc::Knobs{.content = pc::Answer::Released});
  auto lost = acquire_display(permit());
  ASSERT_FALSE(lost);
  EXPECT_EQ(lost.error().error.context, "ScreenCaptureKit enumeration did not complete within 3 seconds");
}

TEST_F(StreamAcquire, AStoppedCaptureEndsItsViewersAndTheNextViewerStartsAfresh) {
  auto first = acquire_display(permit());
  ASSERT_TRUE(first);
  pc::stop_streams(pc::Error{std::string(pc::STREAM_ERROR_DOMAIN), -3815});
  await_failure(*first);
  EXPECT_EQ(*first->hub()->failure(), (EndReason{"Viewer capture stopped: SCStreamErrorDomain (-3815)", 1011}));

  auto second = acquire_display(permit());
  ASSERT_TRUE(second);
  EXPECT_NE(second->owner()->stream, first->owner()->stream);
  first = Acquired(std::unexpected(Refusal{}));
  wait_for_releases();
  EXPECT_EQ(display_viewers(), 1u) << "the old viewer's release leaves the new stream alone";
  EXPECT_EQ(pc::running_streams(), 1);
}

TEST_F(StreamAcquire, EncoderFallsBackWhenLowLatencyIsUnavailable) {
  platform::video::set_knobs(platform::video::Knobs{.low_latency_available = false});
  ::testing::internal::CaptureStderr();
  auto v = attach(window_titled("Untitled"), Size::Expanded);
  const auto err = ::testing::internal::GetCapturedStderr();
  EXPECT_NE(err.find(fmt::format("viewer pipeline: 1066x800 on sim.video.h264 (RealTime), 3000000 bit/s, 24 fps, "
                                 "window Some({})\n",
                                 window_titled("Untitled"))),
            std::string::npos)
      << err;
}

TEST_F(StreamAcquire, ANinthViewerFindsNoPlaceAndAReleaseWithoutAThreadStillRuns) {
  std::vector<Attached> held;
  for (std::size_t i = 0; i < MAX_VIEWERS; ++i) {
    auto a = acquire_display(permit());
    ASSERT_TRUE(a);
    held.push_back(std::move(*a));
  }
  EXPECT_FALSE(ipc::Permits::try_acquire(viewer_permits()).has_value());
  fail_release_threads(true);
  held.pop_back();
  EXPECT_TRUE(ipc::Permits::try_acquire(viewer_permits())) << "the place is free at once";
  wait_for_releases();
  EXPECT_EQ(display_viewers(), MAX_VIEWERS - 1);
  held.clear();
  wait_for_releases();
}

}  // namespace
