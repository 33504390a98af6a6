// The screenshot stream cache: starting streams, the frames they hand over, reuse, eviction,
// the idle reap on the manual clock, forget and stop; the start's failures and answer channels.
#include "macos/capture/streams.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <future>

#include "ipc/handlers.h"
#include "macos/capture/channel.h"
#include "macos/capture/encode.h"
#include "platform/capture.h"
#include "platform/faults.h"
#include "platform/window_server.h"
#include "platform/world.h"
#include "support/capture_support.h"

namespace {

using namespace std::chrono_literals;
using error::Code;
using macos::capture::Mode;
using macos::capture::SurfaceKey;
namespace cap = macos::capture;
namespace pc = platform::capture;
namespace world = platform::world;

class CaptureStreams : public ::testing::Test {
 protected:
  void SetUp() override { clean(); }
  void TearDown() override {
    clean();
    world::reset();
  }
  static void clean() {
    platform::faults::reset();
    cap::stop_all();
    pc::reset();
  }

  static model::Target target_of(const std::string& title) {
    return world::read([&](const world::World& w) {
      for (auto& win : w.windows)
        if (win.title == title) {
          return model::Target{win.owner, 1, win.number, {win.bounds.x, win.bounds.y, win.bounds.width, win.bounds.height}};
        }
      return model::Target{};
    });
  }

  static Result<std::unique_ptr<cap::Running>> start(const model::Surface& s, const Mode& m,
                                                     platform::clock::Duration limit = 10s) {
    return cap::start(s, m, SurfaceKey::of(s), platform::clock::now() + limit);
  }

  // Starts and caches a stream; its slot.
  static std::shared_ptr<cap::Slot> cache(const model::Surface& s, const Mode& m) {
    auto entry = start(s, m);
    EXPECT_TRUE(entry) << entry.error().context;
    if (!entry) return nullptr;
    auto slot = (*entry)->slot;
    cap::insert(std::move(*entry));
    return slot;
  }

  static std::shared_ptr<const cap::Frame> first_frame(cap::Slot& slot) {
    std::shared_ptr<const cap::Frame> frame;
    test::eventually([&] {
      std::lock_guard lock(slot.mutex);
      frame = slot.latest.frame;
      return frame != nullptr;
    });
    return frame;
  }

  // The frame of a cached stream, encoded as capture does and decoded again.
  static test::Decoded picture(const std::shared_ptr<cap::Slot>& slot, const cap::Geometry& geometry) {
    auto frame = first_frame(*slot);
    auto& b = *frame->buffer;
    EXPECT_EQ(b.pixel_format_type(), pc::PIXEL_FORMAT_BGRA);
    EXPECT_EQ(b.lock_base_address(true), 0);
    cap::Pixels pixels{b.base_address(), b.bytes_per_row() * b.height(), b.width(), b.height(), b.bytes_per_row(), false,
                       true};
    auto out = cap::encode(pixels, geometry, std::nullopt, platform::clock::Instant::max());
    b.unlock_base_address(true);
    EXPECT_TRUE(out);
    auto decoded = test::decode_lossless(out->webp);
    EXPECT_TRUE(decoded);
    return decoded.value_or(test::Decoded{});
  }

  static Mode main_display() { return Mode::of_display(platform::window_server::main_display()); }

  static std::optional<pc::StreamRecord> record_of_window(platform::WindowNumber n) {
    for (auto& r : pc::streams())
      if (r.filter.window && r.filter.window->window_id == n) return r;
    return std::nullopt;
  }
};

// What the person sees at a point of the default desktop: the front-most on-screen window there,
// the desktop colour on desktop elements and where none is.
std::array<std::uint8_t, 4> seen_at(const world::World& w, double x, double y) {
  for (auto& win : w.windows) {
    const auto& b = win.bounds;
    if (!world::effectively_on_screen(w, win) || x < b.x || x >= b.x + b.width || y < b.y || y >= b.y + b.height) continue;
    if (win.layer <= world::level::DESKTOP_ICON) return test::DESKTOP;
    return test::pattern(win.number, x - b.x, y - b.y);
  }
  return test::DESKTOP;
}

TEST_F(CaptureStreams, FramesShowTheCompositionOfTheDisplayOrTheWindowAlone) {
  // The whole main display, menu bar and Dock included.
  const auto screen = model::Surface::screen();
  auto entry = start(screen, main_display());
  ASSERT_TRUE(entry) << entry.error().context;
  const auto geometry = (*entry)->geometry;
  EXPECT_EQ(geometry.width, 2880u);
  EXPECT_EQ(geometry.height, 1800u);
  auto slot = (*entry)->slot;
  cap::insert(std::move(*entry));
  const auto w = world::snapshot();
  auto d = picture(slot, geometry);
  ASSERT_EQ(d.width, 2880);
  int wrong = 0;
  for (int j = 0; j < d.height; ++j)
    for (int i = 0; i < d.width; ++i) wrong += d.at(i, j) != seen_at(w, (i + 0.5) / 2, (j + 0.5) / 2);
  EXPECT_EQ(wrong, 0);

  // TextEdit's window, in front and unobstructed, cropped from its display: its own pattern.
  const auto textedit = target_of("Untitled");
  auto front = start(model::Surface::window(textedit), main_display());
  ASSERT_TRUE(front);
  auto front_geometry = (*front)->geometry;
  auto front_slot = (*front)->slot;
  cap::insert(std::move(*front));
  auto td = picture(front_slot, front_geometry);
  ASSERT_EQ(td.width, 1280);
  wrong = 0;
  for (int j = 0; j < td.height; ++j)
    for (int i = 0; i < td.width; ++i) wrong += td.at(i, j) != test::pattern(textedit.window_id, (i + 0.5) / 2, (j + 0.5) / 2);
  EXPECT_EQ(wrong, 0);

  // Safari's, partly covered, alone: its own pattern everywhere, under TextEdit's window too.
  const auto safari = target_of("Start Page");
  auto alone = start(model::Surface::window(safari), Mode::of_window("another window covers part of the window"));
  ASSERT_TRUE(alone) << alone.error().context;
  auto alone_geometry = (*alone)->geometry;
  auto alone_slot = (*alone)->slot;
  cap::insert(std::move(*alone));
  auto sd = picture(alone_slot, alone_geometry);
  ASSERT_EQ(sd.width, 2200);
  wrong = 0;
  for (int j = 0; j < sd.height; ++j)
    for (int i = 0; i < sd.width; ++i) wrong += sd.at(i, j) != test::pattern(safari.window_id, (i + 0.5) / 2, (j + 0.5) / 2);
  EXPECT_EQ(wrong, 0);
  EXPECT_EQ(cap::cached().size(), 3u);
}

TEST_F(CaptureStreams, ReuseNeedsTheSameRectangleModeAndARunningStream) {
  const auto surface = model::Surface::window(target_of("Untitled"));
  const auto key = SurfaceKey::of(surface);
  const auto rect = surface.target()->bounds;
  auto slot = cache(surface, main_display());
  auto reused = cap::lookup(key, rect, main_display());
  ASSERT_TRUE(reused);
  EXPECT_EQ(reused->slot, slot);
  // A moved window: the old stream goes, stopped.
  EXPECT_FALSE(cap::lookup(key, {0, 0, 10, 10}, main_display()));
  EXPECT_TRUE(cap::cached().empty());
  const auto records = pc::streams();
  ASSERT_EQ(records.size(), 1u);
  EXPECT_EQ(records[0].stops, 1);

  // A stream the platform stopped is never reused; its stop text waits in the slot.
  auto second = cache(surface, main_display());
  first_frame(*second);
  pc::stop_streams(pc::Error{"SCStreamErrorDomain", -3815});
  test::eventually([&] {
    std::lock_guard lock(second->mutex);
    return second->latest.stopped.has_value();
  });
  EXPECT_EQ(second->latest.stopped, "SCStreamErrorDomain (-3815)");
  EXPECT_FALSE(cap::lookup(key, rect, main_display()));
  EXPECT_TRUE(cap::cached().empty());

  // A stop that comes without an error is recorded all the same.
  auto third = cache(surface, main_display());
  pc::stop_streams(std::nullopt);
  test::eventually([&] {
    std::lock_guard lock(third->mutex);
    return third->latest.stopped.has_value();
  });
  EXPECT_EQ(third->latest.stopped, std::string(cap::STOP_WITHOUT_ERROR));
}

TEST_F(CaptureStreams, TheNinthSurfaceEvictsTheFirstAndForgetAndStopEmptyTheCache) {
  std::vector<platform::WindowNumber> numbers;
  world::change([&](world::World& w) {
    const pid_t pid = world::add_process(w, world::Process{.name = "Many"});
    for (int i = 0; i < 9; ++i)
      numbers.push_back(world::add_window(w, {.owner = pid, .bounds = {10.0 + 100 * i, 400, 50, 40}}));
  });
  std::vector<model::Surface> surfaces;
  for (auto n : numbers) {
    const auto t = world::read([&](const world::World& w) { return world::find_window(w, n)->owner; });
    surfaces.push_back(model::Surface::window(model::Target{t, 1, n, {10.0 + 100 * (n - numbers[0]), 400, 50, 40}}));
  }
  const auto alone = Mode::of_window("the window is not on screen");
  for (int i = 0; i < 8; ++i) cache(surfaces[i], alone);
  EXPECT_EQ(cap::cached().size(), 8u);
  cache(surfaces[8], alone);
  auto keys = cap::cached();
  ASSERT_EQ(keys.size(), 8u);
  EXPECT_EQ(keys.front().window_id, numbers[1]);
  EXPECT_EQ(keys.back().window_id, numbers[8]);
  EXPECT_EQ(record_of_window(numbers[0])->stops, 1);
  EXPECT_FALSE(record_of_window(numbers[0])->running);
  EXPECT_TRUE(record_of_window(numbers[1])->running);

  // forget of a window takes that window's streams; of the screen, the screen's alone.
  cache(model::Surface::screen(), main_display());
  cap::forget(surfaces[3]);
  EXPECT_EQ(record_of_window(numbers[3])->stops, 1);
  EXPECT_EQ(cap::cached().size(), 7u);
  cap::forget(model::Surface::screen());
  EXPECT_EQ(cap::cached().size(), 6u);
  EXPECT_EQ(cap::cached().front().window_id, numbers[2]);

  // `stop` stops every stream, through the handler it calls.
  ipc::default_handlers().stop_captures();
  EXPECT_TRUE(cap::cached().empty());
  EXPECT_EQ(pc::running_streams(), 0);
  for (const auto& r : pc::streams()) EXPECT_EQ(r.stops, 1);
  cap::stop_all();  // nothing left: nothing happens
  for (const auto& r : pc::streams()) EXPECT_EQ(r.stops, 1);
  test::eventually([] { return pc::live_pixel_buffers() == 0; });  // every frame let go
}

TEST_F(CaptureStreams, StreamsUnusedForTwoMinutesAreReaped) {
  auto clock = platform::clock::install_manual();
  const auto a = model::Surface::window(target_of("Untitled"));
  const auto b = model::Surface::screen();
  cache(a, main_display());
  cap::schedule_reap();
  cache(b, main_display());
  cap::schedule_reap();
  clock->advance(119s);
  ASSERT_TRUE(cap::lookup(SurfaceKey::of(a), a.target()->bounds, main_display())) << "used again after 119 s";
  cap::schedule_reap();
  clock->advance(2s);  // the first reaps: b has been idle 121 s, a only 2 s
  test::eventually([] { return cap::cached().size() == 1; });
  EXPECT_EQ(cap::cached()[0].kind, 1u);
  clock->advance(119s);  // a's reap, 121 s after its last use
  test::eventually([] { return cap::cached().empty(); });
  // The reap stops what it took after letting the cache go.
  test::eventually([] { return pc::running_streams() == 0; });
}

TEST_F(CaptureStreams, OutputKeepsTheLatestCompleteFrameAndCountsEveryCallback) {
  auto slot = std::make_shared<cap::Slot>();
  auto output = cap::Output::make(slot);
  auto stream = pc::make_stream(nullptr, {}, nullptr);
  auto buffer = [] {
    return std::make_shared<pc::PixelBuffer>(pc::PIXEL_FORMAT_BGRA, 1, 1, std::vector<pc::PixelBuffer::Plane>{{1, 1, 64, 0}},
                                             std::vector<std::uint8_t>(64));
  };
  auto sample = [](const char* attachments, std::shared_ptr<pc::PixelBuffer> b) {
    pc::SampleBuffer s;
    if (attachments) s.attachments = nlohmann::json::parse(attachments);
    s.image_buffer = std::move(b);
    return s;
  };
  const auto first = buffer();
  output->stream_did_output(*stream, sample(R"([{"SCStreamFrameInfoStatus": 0}])", first), pc::OutputType::Screen);
  const std::pair<const char*, pc::OutputType> not_frames[] = {
      {R"([{"SCStreamFrameInfoStatus": 1}])", pc::OutputType::Screen},    // idle
      {R"([{"SCStreamFrameInfoStatus": 4}])", pc::OutputType::Screen},    // started
      {R"([{"SCStreamFrameInfoStatus": 0.0}])", pc::OutputType::Screen},  // not an integer
      {R"([{"SCStreamFrameInfoStatus": "0"}])", pc::OutputType::Screen},
      {R"([7, {"SCStreamFrameInfoStatus": 0}])", pc::OutputType::Screen},
      {R"([])", pc::OutputType::Screen},
      {nullptr, pc::OutputType::Screen},
  };
  for (const auto& [attachments, type] : not_frames) output->stream_did_output(*stream, sample(attachments, buffer()), type);
  // Audio is ignored entirely, even a complete one.
  output->stream_did_output(*stream, sample(R"([{"SCStreamFrameInfoStatus": 0}])", buffer()), pc::OutputType::Audio);
  EXPECT_EQ(slot->latest.callbacks, 1u + std::size(not_frames));
  EXPECT_EQ(slot->latest.frame->buffer, first);
  EXPECT_FALSE(slot->latest.stopped);
  output->stream_did_stop(*stream, pc::Error{"SCStreamErrorDomain", -3821});
  EXPECT_EQ(slot->latest.stopped, "SCStreamErrorDomain (-3821)");
  EXPECT_EQ(slot->latest.callbacks, 2u + std::size(not_frames));
}

TEST_F(CaptureStreams, AStreamIdleAfterItsFirstFrameStillServesIt) {
  pc::set_knobs({.frames = pc::Frames::IdleAfterFirst});
  auto slot = cache(model::Surface::screen(), main_display());
  auto frame = first_frame(*slot);
  std::uint64_t seen = 0;
  {
    std::lock_guard lock(slot->mutex);
    seen = slot->latest.callbacks;
  }
  world::change([](world::World& w) { world::set_bounds(w, w.windows[2].number, {0, 0, 500, 500}); });
  test::eventually([&] {
    std::lock_guard lock(slot->mutex);
    return slot->latest.callbacks > seen + 2;
  });
  std::lock_guard lock(slot->mutex);
  EXPECT_EQ(slot->latest.frame, frame);
}

TEST_F(CaptureStreams, StartFailures) {
  const auto screen = model::Surface::screen();
  const auto window = model::Surface::window(target_of("Untitled"));
  const auto never_listed = model::Surface::window(model::Target{10'000'999, 1, 4242, {0, 0, 10, 10}});
  struct Case {
    const char* name;
    std::function<void()> arrange;
    model::Surface surface;
    const char* blocks;  // a call that never answers: the limit runs out on the manual clock
    Code code;
    std::string message;
  } cases[] = {
      {"declined", [] { platform::faults::set("capture_start", platform::faults::Fault::fail(-3801)); }, screen, nullptr,
       Code::PermissionDenied, "Screen capture authorization was declined"},
      {"start refused", [] { platform::faults::set("capture_start", platform::faults::Fault::fail(-3802)); }, screen, nullptr,
       Code::CaptureFailed, "Capture stream start failed: SCStreamErrorDomain (-3802)"},
      {"start never answers", [] { platform::faults::set("capture_start", platform::faults::Fault::never()); }, screen,
       "capture_start", Code::Timeout, "Capture stream did not start within 2 seconds"},
      {"output refused", [] { platform::faults::set("capture_add_output", platform::faults::Fault::fail(-3803)); }, screen,
       nullptr, Code::CaptureFailed, "Capture stream output failed: SCStreamErrorDomain (-3803)"},
      {"content failed", [] { platform::faults::set("capture_content", platform::faults::Fault::fail(-3804)); }, screen,
       nullptr, Code::CaptureFailed, "Shareable content enumeration failed: SCStreamErrorDomain (-3804)"},
      {"content empty", [] { pc::set_knobs({.content = pc::Answer::Empty}); }, screen, nullptr, Code::CaptureFailed,
       "Shareable content enumeration returned no result or error"},
      {"content never answers", [] { platform::faults::set("capture_content", platform::faults::Fault::never()); },
       screen, "capture_content", Code::Timeout,
       "ScreenCaptureKit enumeration did not complete within 2 seconds: timed out waiting on channel"},
      {"content released", [] { pc::set_knobs({.content = pc::Answer::Released}); }, screen, nullptr, Code::Timeout,
       "ScreenCaptureKit enumeration did not complete within 2 seconds: channel is empty and sending half is closed"},
      {"no time left", [] {}, screen, "", Code::Timeout,
       "ScreenCaptureKit enumeration, capture and encoding exceeded 2 seconds"},
      {"no access", [] {
         world::change([](world::World& w) { w.permissions.screen_recording = false; });
         platform::faults::set("capture_content", platform::faults::Fault::fail(-3804));
       },
       screen, nullptr, Code::PermissionDenied, "Screen Recording permission is not granted"},
      {"stale window", [] {}, never_listed, nullptr, Code::StaleTarget, "Requested window is not in current shareable content"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    c.arrange();
    const auto mode = c.surface.is_screen() ? main_display() : Mode::of_window("the window is not on screen");
    Result<std::unique_ptr<cap::Running>> entry = fail(Code::Internal, "not run");
    if (!c.blocks) {
      entry = start(c.surface, mode);
    } else if (!*c.blocks) {
      entry = start(c.surface, mode, -1ms);
    } else {
      auto manual = platform::clock::install_manual();
      auto running = std::async(std::launch::async, [&] { return start(c.surface, mode, 2s); });
      // Advanced only once the start waits on the clock: earlier, it would find no time left.
      test::eventually([&] { return platform::faults::blocked(c.blocks) == 1 && manual->waiters() > 0; });
      manual->advance(2s);
      entry = running.get();
    }
    ASSERT_FALSE(entry);
    EXPECT_EQ(entry.error().code, c.code);
    EXPECT_EQ(entry.error().context, c.message);
    clean();
    world::change([](world::World& w) { w.permissions.screen_recording = true; });
    // A stream that was built but never started is stopped, and never cached.
    test::eventually([] { return pc::running_streams() == 0; });
    for (const auto& r : pc::streams()) EXPECT_EQ(r.starts, 0);
    EXPECT_TRUE(cap::cached().empty());
  }
  EXPECT_TRUE(start(window, main_display()));
}

TEST_F(CaptureStreams, AContentAnswerAfterTheCaptureGaveUpStopsTheStreamItBuilt) {
  // The completion holds on while the stream is being built, until the capture has given up.
  platform::faults::set("capture_add_output", platform::faults::Fault::never());
  Result<std::unique_ptr<cap::Running>> entry = fail(Code::Internal, "not run");
  {
    // Started where real time is, not at the manual clock's usual start: a content answer that an
    // earlier test released may still come, and its deadline, near that start, must have passed
    // here, or it would build a stream too.
    auto manual = platform::clock::install_manual(platform::clock::now());
    auto running = std::async(std::launch::async, [&] { return start(model::Surface::screen(), main_display(), 2s); });
    test::eventually([&] { return platform::faults::blocked("capture_add_output") == 1 && manual->waiters() > 0; });
    manual->advance(2s);
    entry = running.get();
  }
  ASSERT_FALSE(entry);
  EXPECT_EQ(entry.error().context,
            "ScreenCaptureKit enumeration did not complete within 2 seconds: timed out waiting on channel");
  platform::faults::release("capture_add_output");
  test::eventually([] {
    auto r = pc::streams();
    return r.size() == 1 && r[0].stops == 1;
  });
  EXPECT_EQ(pc::streams()[0].starts, 0);
  EXPECT_TRUE(cap::cached().empty());
}

TEST(CaptureChannel, AOneShotThatNeverAnswersTimesOutAndOneReleasedIsClosed) {
  platform::faults::reset();
  pc::reset();
  auto filter = pc::filter_desktop_independent_window({1, 10'000'500, true, 0, {0, 0, 10, 10}, ""});
  platform::clock::Duration limit{};
  auto ask = [&] {
    auto [tx, rx] = cap::make_channel<int>();
    pc::capture_image(filter, {}, [tx = std::move(tx)](std::shared_ptr<const pc::Image>, std::optional<pc::Error>) mutable {
      tx.send(1);
    });
    return rx.receive_until(platform::clock::now() + limit);
  };
  platform::faults::set("capture_image", platform::faults::Fault::never());
  limit = 100ms;
  auto never = ask();
  limit = 10s;  // answers come at once; the limit only bounds a slow machine
  ASSERT_FALSE(never);
  EXPECT_EQ(cap::text(never.error()), "timed out waiting on channel");
  platform::faults::reset();
  pc::set_knobs({.image = pc::Answer::Released});
  auto released = ask();
  ASSERT_FALSE(released);
  EXPECT_EQ(cap::text(released.error()), "channel is empty and sending half is closed");
  pc::reset();
  EXPECT_EQ(ask(), 1);

  // An answer that finds nobody waiting is dropped by the sender.
  auto [tx, rx] = cap::make_channel<std::shared_ptr<int>>();
  auto value = std::make_shared<int>(5);
  std::weak_ptr<int> weak = value;
  { auto gone = std::move(rx); }
  EXPECT_FALSE(tx.send(std::move(value)));
  EXPECT_TRUE(weak.expired());
}

}  // namespace
