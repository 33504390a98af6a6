// Capture filters, geometry, configuration and the platform's capture errors.
#include "macos/capture/filters.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <cmath>
#include <limits>

#include "platform/faults.h"
#include "platform/world.h"

namespace {

using error::Code;
using macos::capture::Mode;
namespace pc = platform::capture;
namespace world = platform::world;

constexpr std::int32_t PID = 10'000'500;

class CaptureFilters : public ::testing::Test {
 protected:
  void SetUp() override {
    pc::reset();
    world::World w;
    w.displays.push_back(world::Display{1, {0, 0, 1920, 1080}, true, true, true, false, 2});
    w.displays.push_back(world::Display{2, {1920, 0, 1280, 1024}, false, true, false, false, 1});
    world::install(std::move(w));
    content.displays = {{1, 1920, 1080, {0, 0, 1920, 1080}}, {2, 1280, 1024, {1920, 0, 1280, 1024}}};
  }
  void TearDown() override {
    pc::reset();
    world::reset();
  }

  // A window target whose window the content lists as it is.
  model::Target listed(model::Bounds b, std::uint32_t id = 7) {
    content.windows.push_back({id, PID, true, 0, {b.x, b.y, b.width, b.height}, "w"});
    return model::Target{PID, 1, id, b};
  }
  Result<macos::capture::Prepared> prepare(const model::Surface& s, const Mode& m,
                                           platform::clock::Instant deadline = platform::clock::Instant::max()) {
    return macos::capture::prepare(content, s, m, deadline);
  }

  pc::ShareableContent content;
  const Mode window_mode = Mode::of_window("another window covers part of the window");
};

TEST_F(CaptureFilters, PixelSizesRoundAndStayWithinTheBudget) {
  struct Case {
    model::Bounds bounds;
    float scale;
    std::uint64_t width, height;  // 0: refused
    Code code;
    std::string message;
  } cases[] = {
      {{100, 100, 800.5, 600}, 2, 1601, 1200, {}, ""},
      {{100, 100, 800.5, 600}, 1, 801, 600, {}, ""},
      {{100, 100, 0.4, 100}, 1, 0, 0, Code::CaptureFailed, "Window capture has empty dimensions"},
      {{0, 0, 8000, 8000}, 1, 8000, 8000, {}, ""},
      {{0, 0, 8001, 8000}, 1, 0, 0, Code::TooLarge, "Window capture exceeds 64 million pixels or has empty dimensions"},
      {{0, 0, 100, 100}, 0, 0, 0, Code::CaptureFailed, "ScreenCaptureKit returned invalid point geometry or scale"},
      {{0, 0, 100, 100}, std::nanf(""), 0, 0, Code::CaptureFailed,
       "ScreenCaptureKit returned invalid point geometry or scale"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(testing::Message() << c.bounds.width << "x" << c.bounds.height << " at " << c.scale);
    content.windows.clear();
    pc::set_knobs({.scale = c.scale});
    auto p = prepare(model::Surface::window(listed(c.bounds)), window_mode);
    if (c.width == 0) {
      ASSERT_FALSE(p);
      EXPECT_EQ(p.error().code, c.code);
      EXPECT_EQ(p.error().context, c.message);
      continue;
    }
    ASSERT_TRUE(p) << p.error().context;
    EXPECT_EQ(p->geometry.width, c.width);
    EXPECT_EQ(p->geometry.height, c.height);
    EXPECT_EQ(p->geometry.rect, c.bounds);
    EXPECT_EQ(p->filter->kind, pc::ContentFilter::Kind::Window);
    EXPECT_EQ(p->filter->window->window_id, 7u);
  }
}

TEST_F(CaptureFilters, DisplayModeCropsTheDisplayToTheWindowInDisplayPoints) {
  const auto target = listed({2000, 100, 800.5, 600});
  auto p = prepare(model::Surface::window(target), Mode::of_display(2));
  ASSERT_TRUE(p) << p.error().context;
  EXPECT_EQ(p->geometry.scale, 1);
  EXPECT_EQ(p->geometry.width, 801u);
  const auto config = macos::capture::configuration(p->geometry);
  pc::Configuration expected;
  expected.source_rect = platform::Rect{80, 100, 800.5, 600};
  expected.width = 801;
  expected.height = 600;
  expected.scales_to_fit = true;
  expected.shows_cursor = false;
  expected.ignore_shadows_single_window = true;
  expected.pixel_format = 0x42475241;
  expected.queue_depth = 4;
  expected.minimum_frame_interval = {1, 30, 1, 0};
  EXPECT_EQ(config, expected);
  // The window mode has no source rectangle.
  auto w = prepare(model::Surface::window(target), window_mode);
  ASSERT_TRUE(w);
  EXPECT_EQ(macos::capture::configuration(w->geometry).source_rect, std::nullopt);

  auto screen = prepare(model::Surface::screen(), Mode::of_display(1));
  ASSERT_TRUE(screen);
  EXPECT_EQ(screen->geometry.rect, (model::Bounds{0, 0, 1920, 1080}));
  EXPECT_EQ(screen->geometry.width, 3840u);
  EXPECT_TRUE(screen->filter->include_menu_bar);
}

TEST_F(CaptureFilters, TheServersOwnWindowsAreLeftOutOfADisplay) {
  const pid_t self = ::getpid();
  content.windows = {{1, self, true, 25, {0, 0, 10, 10}, "cursor"}, {2, PID, true, 0, {0, 0, 10, 10}, "other"},
                     {3, self, true, 25, {5, 5, 10, 10}, "cursor"}};
  auto kind = [&] { return prepare(model::Surface::screen(), Mode::of_display(1)).value().filter; };
  // Not listed as an application: its windows one by one.
  auto by_windows = kind();
  EXPECT_EQ(by_windows->kind, pc::ContentFilter::Kind::DisplayExcludingWindows);
  ASSERT_EQ(by_windows->excluded_windows.size(), 2u);
  EXPECT_EQ(by_windows->excluded_windows[1].window_id, 3u);
  // Listed: the application.
  content.applications = {{PID, "com.example", "Example"}, {self, "", "morvi-macos"}};
  auto by_app = kind();
  EXPECT_EQ(by_app->kind, pc::ContentFilter::Kind::DisplayExcludingApplications);
  ASSERT_EQ(by_app->excluded_applications.size(), 1u);
  EXPECT_EQ(by_app->excluded_applications[0].process_id, self);
  EXPECT_TRUE(by_app->excepted_windows.empty());
  // Neither: nothing is left out; and a filter without the menu-bar setter keeps its default.
  content.applications.clear();
  content.windows.clear();
  pc::set_knobs({.filters_respond_to_include_menu_bar = false});
  auto bare = kind();
  EXPECT_TRUE(bare->excluded_windows.empty());
  EXPECT_FALSE(bare->include_menu_bar);
}

TEST_F(CaptureFilters, Refusals) {
  const model::Bounds b{10, 20, 300, 200};
  struct Case {
    const char* name;
    std::function<void(pc::ShareableContent&)> arrange;
    model::Surface surface;
    Mode mode;
    bool past_deadline;
    Code code;
    std::string message;
  };
  const auto target = model::Target{PID, 1, 7, b};
  const auto add = [](pc::Window w) { return [w](pc::ShareableContent& c) { c.windows.push_back(w); }; };
  const Case cases[] = {
      {"absent", add({8, PID, true, 0, {10, 20, 300, 200}, ""}), model::Surface::window(target), window_mode, false,
       Code::StaleTarget, "Requested window is not in current shareable content"},
      {"another pid", add({7, PID + 1, true, 0, {10, 20, 300, 200}, ""}), model::Surface::window(target), window_mode,
       false, Code::StaleTarget, "Requested window is not in current shareable content"},
      {"off screen", add({7, PID, false, 0, {10, 20, 300, 200}, ""}), model::Surface::window(target), window_mode, false,
       Code::StaleTarget, "Requested window is not in current shareable content"},
      {"floating", add({7, PID, true, 3, {10, 20, 300, 200}, ""}), model::Surface::window(target), window_mode, false,
       Code::StaleTarget, "Requested window is not in current shareable content"},
      {"moved a point", add({7, PID, true, 0, {11, 20, 300, 200}, ""}), model::Surface::window(target), window_mode,
       false, Code::StaleTarget, "Shareable window bounds changed"},
      {"out of time", add({7, PID, true, 0, {10, 20, 300, 200}, ""}), model::Surface::window(target), window_mode, true,
       Code::Timeout, "ScreenCaptureKit enumeration, capture and encoding exceeded 2 seconds"},
      {"screen as a window", [](pc::ShareableContent&) {}, model::Surface::screen(), window_mode, false, Code::Internal,
       "A screen capture has no window to fall back to"},
      {"no such display", [](pc::ShareableContent&) {}, model::Surface::screen(), Mode::of_display(9), false,
       Code::CaptureFailed, "The display is not in current shareable content"},
      {"display out of time", [](pc::ShareableContent&) {}, model::Surface::screen(), Mode::of_display(1), true,
       Code::Timeout, "ScreenCaptureKit enumeration, capture and encoding exceeded 2 seconds"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    content.windows.clear();
    c.arrange(content);
    auto p = prepare(c.surface, c.mode,
                     c.past_deadline ? platform::clock::now() - std::chrono::milliseconds(1)
                                     : platform::clock::Instant::max());
    ASSERT_FALSE(p);
    EXPECT_EQ(p.error().code, c.code);
    EXPECT_EQ(p.error().context, c.message);
  }
}

TEST_F(CaptureFilters, FrameworkErrors) {
  struct Case {
    std::optional<pc::Error> error;
    bool access;
    Code code;
    std::string message;
  } cases[] = {
      {pc::Error{"SCStreamErrorDomain", -3801}, true, Code::PermissionDenied, "Screen capture authorization was declined"},
      {pc::Error{"NSOSStatusErrorDomain", -3801}, true, Code::CaptureFailed,
       "Capture stream start failed: NSOSStatusErrorDomain (-3801)"},
      {pc::Error{"SCStreamErrorDomain", -3802}, true, Code::CaptureFailed,
       "Capture stream start failed: SCStreamErrorDomain (-3802)"},
      {std::nullopt, true, Code::CaptureFailed, "Capture stream start returned no result or error"},
      {pc::Error{"SCStreamErrorDomain", -3802}, false, Code::PermissionDenied, "Screen Recording permission is not granted"},
      {std::nullopt, false, Code::PermissionDenied, "Screen Recording permission is not granted"},
  };
  for (const auto& c : cases) {
    world::change([&](world::World& w) { w.permissions.screen_recording = c.access; });
    const auto e = macos::capture::framework_error(c.error, "Capture stream start");
    EXPECT_EQ(e.code, c.code) << c.message;
    EXPECT_EQ(e.context, c.message);
    EXPECT_FALSE(e.index || e.os_status || e.record);
  }
}

}  // namespace
