// One screenshot: how a window is captured (its display's region or the window alone, and why),
// the running stream read again, the fall-backs to one image with their lines on standard error,
// the errors that never fall back, and the permit a pending one-shot keeps.
#include "macos/capture/capture.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <functional>
#include <future>
#include <stop_token>
#include <thread>

#include "ipc/permit.h"
#include "platform/capture.h"
#include "platform/faults.h"
#include "platform/window_server.h"
#include "platform/world.h"
#include "support/capture_support.h"

namespace {

using namespace std::chrono_literals;
using error::Code;
using macos::capture::Mode;
namespace cap = macos::capture;
namespace pc = platform::capture;
namespace world = platform::world;
namespace faults = platform::faults;

model::Target target_in(const world::World& w, platform::WindowNumber n) {
  const auto* win = world::find_window(w, n);
  const auto* p = world::find_process(w, win->owner);
  return model::Target{win->owner, p->started_ms, n, {win->bounds.x, win->bounds.y, win->bounds.width, win->bounds.height}};
}

// ---- mode_of ----------------------------------------------------------------------------------

// Display 1 (0, 0, 1440, 900) at scale 2 and display 2 at x = 1920 at scale 1; the target window
// of one application, the windows laid over it in each case.
struct Desk {
  pid_t app = 0, other = 0;
  platform::WindowNumber target = 0;
};

class ModeOf : public ::testing::Test {
 protected:
  void TearDown() override { world::reset(); }

  // Installs a desk whose target has `bounds`; `extra` adds windows in front of it.
  template <typename Extra>
  Desk desk(platform::Rect bounds, Extra extra) {
    Desk d;
    world::World w;
    w.displays.push_back(world::Display{1, {0, 0, 1440, 900}, true, true, true, false, 2});
    w.displays.push_back(world::Display{2, {1920, 0, 1280, 1024}, false, true, false, false, 1});
    d.app = world::add_process(w, world::Process{.name = "Notes", .bundle_id = "com.example.notes"});
    d.other = world::add_process(w, world::Process{.name = "Mail", .bundle_id = "com.example.mail"});
    d.target = world::add_window(w, {.owner = d.app, .bounds = bounds, .title = "Target"});
    extra(w, d);
    world::install(std::move(w));
    return d;
  }
  Desk desk(platform::Rect bounds) {
    return desk(bounds, [](world::World&, Desk&) {});
  }

  static model::Target target(const Desk& d) {
    return world::read([&](const world::World& w) { return target_in(w, d.target); });
  }
};

TEST_F(ModeOf, WhereTheWindowLies) {
  struct Case {
    platform::Rect bounds;
    std::optional<std::string_view> reason;  // none: its display, number 1 or 2
    platform::DisplayId display = 1;
  };
  const Case cases[] = {
      {{100, 100, 400, 300}, std::nullopt},
      {{1041, 100, 400, 300}, std::nullopt},  // 1 point past the right edge
      {{1041.5, 100, 400, 300}, cap::PAST_DISPLAY},
      {{100, -1.5, 400, 300}, cap::PAST_DISPLAY},
      {{1300, 100, 400, 300}, cap::PAST_DISPLAY},    // partly over the gap between the displays
      {{1400, 100, 600, 300}, cap::SPANS_DISPLAYS},  // on both displays
      {{5000, 5000, 400, 300}, cap::SPANS_DISPLAYS},
      {{2000, 100, 400, 300}, std::nullopt, 2},
  };
  for (const auto& c : cases) {
    const auto d = desk(c.bounds);
    auto mode = cap::mode_of(target(d), [](pid_t) { return std::vector<std::uint32_t>{}; });
    ASSERT_TRUE(mode) << mode.error().context;
    const Mode expected = c.reason ? Mode::of_window(*c.reason) : Mode::of_display(c.display);
    EXPECT_EQ(*mode, expected) << c.bounds.x << ", " << c.bounds.y << ": " << mode->reason;
  }
}

TEST_F(ModeOf, WindowsInFront) {
  const platform::Rect r{100, 100, 400, 300};
  struct Case {
    const char* what;
    std::function<void(world::World&, Desk&)> extra;
    std::vector<std::uint32_t> listed;  // the application's accessibility windows
    bool covered;
    int asked;  // how often the accessibility windows were asked for
  };
  std::uint32_t panel = 0;
  const Case cases[] = {
      {"another application's window", [](world::World& w, Desk& d) { world::add_window(w, {.owner = d.other, .bounds = {450, 350, 100, 100}}); },
       {}, true, 0},
      {"touching only, no positive overlap", [](world::World& w, Desk& d) { world::add_window(w, {.owner = d.other, .bounds = {500, 100, 100, 100}}); },
       {}, false, 0},
      {"above layer 0", [](world::World& w, Desk& d) { world::add_window(w, {.owner = d.other, .bounds = {150, 150, 50, 50}, .layer = 3}); },
       {}, false, 0},
      {"own small window not listed", [&](world::World& w, Desk& d) { panel = world::add_window(w, {.owner = d.app, .bounds = {99.5, 150, 50, 50}}); },
       {}, false, 1},
      {"own small window listed", [&](world::World& w, Desk& d) { panel = world::add_window(w, {.owner = d.app, .bounds = {150, 150, 50, 50}}); },
       {0}, true, 1},
      {"own window reaching past the frame", [](world::World& w, Desk& d) { world::add_window(w, {.owner = d.app, .bounds = {98, 150, 50, 50}}); },
       {}, true, 0},
      {"two own small windows: asked once", [](world::World& w, Desk& d) {
         world::add_window(w, {.owner = d.app, .bounds = {150, 150, 50, 50}});
         world::add_window(w, {.owner = d.app, .bounds = {250, 150, 50, 50}});
       }, {}, false, 1},
  };
  for (const auto& c : cases) {
    panel = 0;
    const auto d = desk(r, c.extra);
    int asked = 0;
    auto listed = c.listed;
    for (auto& n : listed)
      if (n == 0) n = panel;
    auto mode = cap::mode_of(target(d), [&](pid_t pid) {
      ++asked;
      EXPECT_EQ(pid, d.app);
      return listed;
    });
    ASSERT_TRUE(mode) << c.what;
    EXPECT_EQ(*mode, c.covered ? Mode::of_window(cap::COVERED) : Mode::of_display(1)) << c.what;
    EXPECT_EQ(asked, c.asked) << c.what;
  }
}

TEST_F(ModeOf, OffTheStackAndForbiddenWindows) {
  auto d = desk({100, 100, 400, 300});
  world::change([&](world::World& w) { world::order_out(w, d.target); });
  auto mode = cap::mode_of(target(d));
  ASSERT_TRUE(mode);
  EXPECT_EQ(*mode, Mode::of_window(cap::NOT_ON_SCREEN));

  d = desk({100, 100, 400, 300});
  world::change([&](world::World& w) { world::find_window(w, d.target)->sharing = platform::Sharing::None; });
  auto blocked = cap::mode_of(target(d));
  ASSERT_FALSE(blocked);
  EXPECT_EQ(blocked.error().code, Code::CaptureFailed);
  EXPECT_EQ(blocked.error().context, cap::SHARING_BLOCKED);

  // Blocked before anything is asked of the platform.
  pc::reset();
  auto permit = std::make_shared<ipc::Permit>(*ipc::Permit::try_acquire(std::make_shared<ipc::Semaphore>()));
  auto shot = cap::capture(model::Surface::window(target(d)), std::nullopt, permit);
  ASSERT_FALSE(shot);
  EXPECT_EQ(shot.error().context, cap::SHARING_BLOCKED);
  EXPECT_TRUE(pc::streams().empty());
  EXPECT_TRUE(pc::image_requests().empty());
}

// ---- capture on the default desktop -------------------------------------------------------------

class Capture : public ::testing::Test {
 protected:
  // A capture's limits are 2 s of the process clock; under load (many test programs at once, the
  // sanitizers) a full-display shot and its encoding take longer in real time. So the clock here
  // runs at a tenth of real speed: the limits hold ten times the time, and streams still pace.
  void SetUp() override {
    clean();
    slow_ = platform::clock::install_manual(platform::clock::Instant{} + 1h);
    ticker_ = std::jthread([clock = slow_](std::stop_token stop) {
      while (!stop.stop_requested()) {
        std::this_thread::sleep_for(10ms);
        clock->advance(1ms);
      }
    });
  }
  void TearDown() override {
    clean();
    ticker_ = {};
    slow_.reset();  // real time again, unless a test put a clock of its own
    if (manual_) platform::clock::uninstall_manual();
    world::reset();
  }
  static void clean() {
    faults::reset();
    cap::stop_all();
    pc::reset();
  }

  static model::Target titled(const std::string& title) {
    return world::read([&](const world::World& w) {
      for (auto& win : w.windows)
        if (win.title == title) return target_in(w, win.number);
      return model::Target{};
    });
  }

  ipc::ObservationHolder permit() {
    auto p = ipc::Permit::try_acquire(semaphore_);
    EXPECT_TRUE(p);
    return std::make_shared<ipc::Permit>(std::move(*p));
  }

  // A capture with standard error caught.
  Result<cap::Encoded> shoot(const model::Surface& surface, const std::optional<model::Bounds>& clip = std::nullopt) {
    ::testing::internal::CaptureStderr();
    auto out = cap::capture(surface, clip, permit());
    err_ = ::testing::internal::GetCapturedStderr();
    return out;
  }

  std::shared_ptr<ipc::Semaphore> semaphore_ = std::make_shared<ipc::Semaphore>();
  std::string err_;
  bool manual_ = false;
  std::shared_ptr<platform::clock::Manual> slow_;
  std::jthread ticker_;
};

TEST_F(Capture, ScreenAndWindowsFromTheirStreams) {
  auto screen = shoot(model::Surface::screen());
  ASSERT_TRUE(screen) << screen.error().context;
  EXPECT_EQ(screen->screenshot.source, "display");
  EXPECT_EQ(screen->screenshot.width, 2880u);
  EXPECT_FALSE(screen->screenshot.fallback);
  EXPECT_EQ(err_, "");

  const auto textedit = titled("Untitled");
  auto front = shoot(model::Surface::window(textedit), model::Bounds{10.3, 7.25, 20, 10});
  ASSERT_TRUE(front) << front.error().context;
  EXPECT_EQ(front->screenshot.source, "display");
  EXPECT_EQ(front->screenshot.width, 41u);
  EXPECT_EQ(front->screenshot.height, 21u);
  auto picture = test::decode_lossless(front->webp);
  ASSERT_TRUE(picture);
  // Row 0 of the clip is row 14 of the whole window, column 0 its column 20.
  EXPECT_EQ(picture->at(0, 0), test::pattern(textedit.window_id, 10.25, 7.25));
  EXPECT_EQ(picture->at(40, 20), test::pattern(textedit.window_id, 30.25, 17.25));

  const auto safari = titled("Start Page");
  auto covered = shoot(model::Surface::window(safari));
  ASSERT_TRUE(covered) << covered.error().context;
  EXPECT_EQ(covered->screenshot.source, "window");
  EXPECT_EQ(covered->screenshot.fallback, std::string(cap::COVERED));
  EXPECT_EQ(err_, "");

  // Observed again: the running stream, no new start.
  const auto streams = pc::streams().size();
  auto again = shoot(model::Surface::screen());
  ASSERT_TRUE(again);
  EXPECT_EQ(pc::streams().size(), streams);
  EXPECT_EQ(again->webp, screen->webp);
  EXPECT_EQ(err_, "");
  EXPECT_EQ(cap::cached().size(), 3u);
  EXPECT_TRUE(pc::image_requests().empty());
  EXPECT_TRUE(semaphore_->available()) << "the stream path keeps no permit";
}

TEST_F(Capture, FallsBackToOneImageWithItsLine) {
  const auto textedit = titled("Untitled");
  {
    faults::Scoped refused("capture_start", faults::Fault::fail(-3802));
    auto shot = shoot(model::Surface::window(textedit));
    ASSERT_TRUE(shot) << shot.error().context;
    EXPECT_EQ(err_,
              "Capture stream did not start, taking one screenshot instead: CaptureFailed: Capture stream start "
              "failed: SCStreamErrorDomain (-3802)\n");
    EXPECT_EQ(pc::image_requests().size(), 1u);
    EXPECT_TRUE(cap::cached().empty());
    auto picture = test::decode_lossless(shot->webp);
    ASSERT_TRUE(picture);
    EXPECT_EQ(picture->at(3, 5), test::pattern(textedit.window_id, 1.75, 2.75));
  }

  // A stream stopped before its first frame: forgotten, and one image instead.
  auto k = pc::knobs();
  k.frames = pc::Frames::StopAtStart;
  pc::set_knobs(k);
  auto shot = shoot(model::Surface::window(textedit));
  ASSERT_TRUE(shot) << shot.error().context;
  EXPECT_EQ(err_,
            "Capture stream delivered no frame, taking one screenshot instead: CaptureFailed: Capture stream stopped: "
            "SCStreamErrorDomain (-3815)\n");
  EXPECT_TRUE(cap::cached().empty());
  EXPECT_EQ(pc::image_requests().size(), 2u);
  EXPECT_EQ(pc::running_streams(), 0);
}

TEST_F(Capture, DeclinedAndStaleTargetsNeverFallBack) {
  {
    faults::Scoped declined("capture_start", faults::Fault::fail(-3801));
    auto shot = shoot(model::Surface::screen());
    ASSERT_FALSE(shot);
    EXPECT_EQ(shot.error().code, Code::PermissionDenied);
    EXPECT_EQ(shot.error().context, "Screen capture authorization was declined");
  }
  // Safari's "Reading List" is not on screen, and the platform does not list it.
  auto reading = titled("Reading List");
  ASSERT_NE(reading.window_id, 0u);
  auto stale = shoot(model::Surface::window(reading));
  ASSERT_FALSE(stale);
  EXPECT_EQ(stale.error().code, Code::StaleTarget);
  EXPECT_EQ(stale.error().context, "Requested window is not in current shareable content");
  EXPECT_EQ(err_, "");
  EXPECT_TRUE(pc::image_requests().empty());

  pc::reset();
  world::change([](world::World& w) { w.permissions.screen_recording = false; });
  auto denied = shoot(model::Surface::screen());
  ASSERT_FALSE(denied);
  EXPECT_EQ(denied.error().code, Code::PermissionDenied);
  EXPECT_EQ(denied.error().context, "Screen Recording permission is not granted");
  EXPECT_TRUE(pc::streams().empty());
}

TEST_F(Capture, OneShotAnswerChannels) {
  faults::Scoped refused("capture_start", faults::Fault::fail(-3802));
  auto k = pc::knobs();
  k.content = pc::Answer::Released;
  pc::set_knobs(k);
  // The stream's own enumeration is released too, so its start fails and the one-shot runs.
  auto released = shoot(model::Surface::screen());
  ASSERT_FALSE(released);
  EXPECT_EQ(released.error().code, Code::Timeout);
  EXPECT_EQ(released.error().context,
            "ScreenCaptureKit enumeration did not complete within 2 seconds: channel is empty and sending half is closed");
  // The platform drops a released handler on its own thread: the closed channel may wake the
  // capture before the handler's permit handle is gone.
  test::eventually([&] { return semaphore_->available(); });

  k.content = pc::Answer::Normal;
  k.image = pc::Answer::Released;
  pc::set_knobs(k);
  auto image = shoot(model::Surface::screen());
  ASSERT_FALSE(image);
  EXPECT_EQ(image.error().context,
            "ScreenCaptureKit capture did not complete within 2 seconds: channel is empty and sending half is closed");
  test::eventually([&] { return semaphore_->available(); });  // released handlers let the permit go

  k.image = pc::Answer::Empty;
  pc::set_knobs(k);
  auto empty = shoot(model::Surface::screen());
  ASSERT_FALSE(empty);
  EXPECT_EQ(empty.error().code, Code::CaptureFailed);
  EXPECT_EQ(empty.error().context, "Screen capture returned no result or error");
}

TEST_F(Capture, AOneShotThatNeverAnswersKeepsThePermit) {
  faults::Scoped refused("capture_start", faults::Fault::fail(-3802));
  faults::set("capture_image", faults::Fault::never());
  auto clock = platform::clock::install_manual(platform::clock::Instant{} + 1h);
  manual_ = true;
  auto pending = std::async(std::launch::async, [&] { return shoot(model::Surface::screen()); });
  test::eventually([] { return faults::blocked("capture_image") == 1; });
  clock->advance(2s);
  auto shot = pending.get();
  ASSERT_FALSE(shot);
  EXPECT_EQ(shot.error().code, Code::Timeout);
  // The image's request blocks on another thread, so the enumeration's answer may still be on its
  // way when the clock jumps: then the deadline is found spent before the image is waited for, or
  // it ends the wait for the enumeration's answer itself.
  EXPECT_THAT(shot.error().context,
              ::testing::AnyOf("ScreenCaptureKit capture did not complete within 2 seconds: timed out waiting on channel",
                               "ScreenCaptureKit enumeration did not complete within 2 seconds: timed out waiting on channel",
                               "ScreenCaptureKit enumeration, capture and encoding exceeded 2 seconds"));
  EXPECT_FALSE(semaphore_->available()) << "the platform still holds the image's handler";

  faults::release("capture_image");
  test::eventually([&] { return semaphore_->available(); });
}

}  // namespace
