// The capture stand-in: shareable content, what the compositor paints, streams and their
// samples, one-shot image layouts, knobs and counters; and the dispatch queues it runs on.
#include "platform/capture.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <atomic>
#include <cmath>
#include <chrono>
#include <filesystem>
#include <functional>
#include <limits>
#include <future>
#include <mutex>
#include <string_view>
#include <thread>

#include "platform/clock.h"
#include "platform/dispatch.h"
#include "platform/faults.h"
#include "platform/world.h"

namespace platform {
namespace {

using namespace std::chrono_literals;
namespace pc = platform::capture;

// Far beyond any wait here, even under the sanitizers on a loaded machine: a wait that reaches it
// fails with a message instead of hanging until the test runner kills the program. Real time, since
// the manual clock may be installed.
constexpr auto GIVE_UP = 60s;

// Polls until `pred` holds; false, with a failure naming `what`, when it does not within GIVE_UP.
template <typename Pred>
bool eventually(Pred pred, std::string_view what = "another thread") {
  const auto give_up = std::chrono::steady_clock::now() + GIVE_UP;
  while (!pred()) {
    if (std::chrono::steady_clock::now() > give_up) {
      ADD_FAILURE() << "gave up waiting for " << what;
      return false;
    }
    std::this_thread::sleep_for(1ms);
  }
  return true;
}

// A small desktop: display 1 (scale 2) with a window of each kind, display 2 at x = 100 (scale 1).
struct Desk {
  pid_t app = 0;
  WindowNumber front = 0, back = 0, hidden = 0, desktop = 0, menu = 0, own = 0;
};

Desk make_desk() {
  Desk d;
  world::World w;
  w.displays.push_back(world::Display{1, {0, 0, 100, 50}, true, true, true, false, 2});
  w.displays.push_back(world::Display{2, {100, 0, 60, 40}, false, true, false, false, 1});
  d.app = world::add_process(w, world::Process{.name = "Notes", .bundle_id = "com.example.notes"});
  const pid_t server = world::add_process(w, world::Process{.name = "Window Server", .app = false});
  d.desktop = world::add_window(w, {.owner = d.app, .bounds = {0, 0, 100, 50}, .layer = world::level::DESKTOP});
  d.back = world::add_window(w, {.owner = d.app, .bounds = {10, 10, 50, 30}, .title = "Back"});
  d.front = world::add_window(w, {.owner = d.app, .bounds = {40.5, 20, 30, 20}, .title = "Front"});
  d.hidden = world::add_window(w, {.owner = d.app, .bounds = {0, 0, 100, 50}, .on_screen = false});
  d.menu = world::add_window(w, {.owner = server, .bounds = {0, 0, 100, 5}, .layer = world::level::MAIN_MENU});
  d.own = world::add_window(w, {.owner = ::getpid(), .bounds = {60, 30, 10, 10}, .layer = world::level::STATUS});
  world::install(std::move(w));
  return d;
}

class Capture : public ::testing::Test {
 protected:
  void SetUp() override {
    faults::reset();
    pc::reset();
    desk = make_desk();
  }
  void TearDown() override {
    faults::reset();
    pc::reset();
    world::reset();
  }

  std::shared_ptr<const pc::ShareableContent> content(bool exclude_desktop, bool on_screen_only) {
    std::promise<std::shared_ptr<const pc::ShareableContent>> answer;
    pc::get_shareable_content(exclude_desktop, on_screen_only,
                              [&](std::shared_ptr<const pc::ShareableContent> c, std::optional<pc::Error>) {
                                answer.set_value(std::move(c));
                              });
    return answer.get_future().get();
  }

  pc::Display display(DisplayId id) {
    const auto c = content(true, true);
    for (auto& d : c->displays)
      if (d.display_id == id) return d;
    return {};
  }

  Desk desk;
};

std::array<std::uint8_t, 4> bgra_at(const pc::PixelBuffer& b, std::size_t i, std::size_t j) {
  const auto* p = b.base_address() + j * b.bytes_per_row() + i * 4;
  return {p[0], p[1], p[2], p[3]};
}

// The pattern of window n at its local point, as B, G, R, A.
std::array<std::uint8_t, 4> pattern(WindowNumber n, double lx, double ly) {
  return {static_cast<std::uint8_t>(n & 255), static_cast<std::uint8_t>(static_cast<int>(ly) & 255),
          static_cast<std::uint8_t>(static_cast<int>(lx) & 255), 255};
}
constexpr std::array<std::uint8_t, 4> DESKTOP{32, 32, 32, 255};

TEST_F(Capture, ShareableContentListsWhatTheWindowServerShows) {
  auto all = content(false, false);
  ASSERT_EQ(all->windows.size(), 6u);
  EXPECT_EQ(all->windows[0].window_id, desk.own);  // front to back, higher layers first
  auto find = [](const pc::ShareableContent& c, WindowNumber n) -> const pc::Window* {
    for (auto& w : c.windows)
      if (w.window_id == n) return &w;
    return nullptr;
  };
  const auto* front = find(*all, desk.front);
  ASSERT_NE(front, nullptr);
  EXPECT_EQ(*front, (pc::Window{desk.front, desk.app, true, 0, {40.5, 20, 30, 20}, "Front"}));
  EXPECT_FALSE(find(*all, desk.menu)->owning_pid) << "a system window has no owning application";
  EXPECT_FALSE(find(*all, desk.hidden)->on_screen);

  auto shown = content(true, true);
  EXPECT_EQ(shown->windows.size(), 4u);
  EXPECT_EQ(find(*shown, desk.desktop), nullptr);
  EXPECT_EQ(find(*shown, desk.hidden), nullptr);
  ASSERT_EQ(shown->displays.size(), 2u);
  EXPECT_EQ(shown->displays[1], (pc::Display{2, 60, 40, {100, 0, 60, 40}}));
  // The server's own application is listed while it owns a window, unless the knob hides it.
  ASSERT_EQ(shown->applications.size(), 2u);
  EXPECT_EQ(shown->applications[1].process_id, ::getpid());
  pc::set_knobs({.hide_own_application = true});
  EXPECT_EQ(content(true, true)->applications.size(), 1u);
}

TEST_F(Capture, ContentFaultsAndKnobs) {
  using Answered = std::pair<bool, std::optional<pc::Error>>;
  auto ask = [&]() -> std::optional<Answered> {
    // The handler owns the promise: a handler dropped uncalled breaks it.
    auto answer = std::make_shared<std::promise<Answered>>();
    auto f = answer->get_future();
    pc::get_shareable_content(true, true,
                              [answer](std::shared_ptr<const pc::ShareableContent> c, std::optional<pc::Error> e) {
                                answer->set_value({c != nullptr, e});
                              });
    answer.reset();
    try {
      return f.get();
    } catch (const std::future_error&) {
      return std::nullopt;
    }
  };
  faults::set("capture_content", faults::Fault::fail(-3801).times(1));
  EXPECT_EQ(ask(), std::optional(std::pair(false, std::optional(pc::Error{"SCStreamErrorDomain", -3801}))));
  pc::set_knobs({.error_domain = "NSOSStatusErrorDomain"});
  faults::set("capture_content", faults::Fault::fail(-3801).times(1));
  EXPECT_EQ(ask()->second->domain, "NSOSStatusErrorDomain");
  pc::set_knobs({.content = pc::Answer::Empty});
  EXPECT_EQ(ask(), std::optional(std::pair(false, std::optional<pc::Error>())));
  pc::set_knobs({.content = pc::Answer::Released});
  EXPECT_EQ(ask(), std::nullopt);
}

TEST_F(Capture, DisplayFilterComposesFrontToBackWithoutExcludedWindows) {
  auto filter = pc::filter_display_excluding_windows(display(1), {});
  filter->set_include_menu_bar(true);
  pc::Configuration config;  // the whole display at its scale: 200 x 100 pixels
  std::promise<std::shared_ptr<const pc::Image>> answer;
  pc::capture_image(filter, config, [&](std::shared_ptr<const pc::Image> image, std::optional<pc::Error>) {
    answer.set_value(std::move(image));
  });
  auto image = answer.get_future().get();
  ASSERT_TRUE(image && image->provider);
  ASSERT_EQ(image->width, 200u);
  ASSERT_EQ(image->height, 100u);
  EXPECT_GT(image->bytes_per_row, 4 * image->width) << "rows are padded";
  auto data = pc::provider_copy_data(*image->provider);
  auto at = [&](std::size_t i, std::size_t j) {
    const auto* p = data->byte_ptr() + j * image->bytes_per_row + i * 4;
    return std::array<std::uint8_t, 4>{p[0], p[1], p[2], p[3]};
  };
  // Pixel (i, j) shows the point ((i + 0.5) / 2, (j + 0.5) / 2).
  EXPECT_EQ(at(0, 0), pattern(desk.menu, 0.25, 0.25));
  EXPECT_EQ(at(0, 20), DESKTOP) << "desktop elements show the desktop";
  EXPECT_EQ(at(30, 30), pattern(desk.back, 5.25, 5.25));
  EXPECT_EQ(at(81, 41), pattern(desk.front, 0.25, 0.75)) << "the front window covers the back one";
  EXPECT_EQ(at(80, 41), pattern(desk.back, 30.25, 10.75));
  EXPECT_EQ(at(125, 65), pattern(desk.own, 2.75, 2.75)) << "nothing excluded yet";

  // Leaving out the server's application, and the menu bar.
  auto apps = content(true, true)->applications;
  auto mine = pc::filter_display_excluding_applications(display(1), {apps[1]}, {});
  std::promise<std::shared_ptr<const pc::Image>> second;
  pc::capture_image(mine, {.source_rect = Rect{60, 0, 10, 40}},
                    [&](std::shared_ptr<const pc::Image> image, std::optional<pc::Error>) { second.set_value(image); });
  auto cropped = second.get_future().get();
  ASSERT_EQ(cropped->width, 20u);
  auto bytes = pc::provider_copy_data(*cropped->provider)->byte_ptr();
  auto px = [&](std::size_t i, std::size_t j) {
    const auto* p = bytes + j * cropped->bytes_per_row + i * 4;
    return std::array<std::uint8_t, 4>{p[0], p[1], p[2], p[3]};
  };
  EXPECT_EQ(px(0, 0), DESKTOP) << "the menu bar is left out unless included";
  EXPECT_EQ(px(11, 69), pattern(desk.front, 25.25, 14.75)) << "the excluded window shows what lies beneath";

  // A window whose owner forbids capture is left out too, whatever the filter keeps.
  world::change([&](world::World& w) { world::find_window(w, desk.front)->sharing = Sharing::None; });
  std::promise<std::shared_ptr<const pc::Image>> third;
  pc::capture_image(filter, config,
                    [&](std::shared_ptr<const pc::Image> image, std::optional<pc::Error>) { third.set_value(image); });
  auto forbidden = third.get_future().get();
  auto fb = pc::provider_copy_data(*forbidden->provider)->byte_ptr();
  const auto* p = fb + 41 * forbidden->bytes_per_row + 81 * 4;
  EXPECT_EQ((std::array<std::uint8_t, 4>{p[0], p[1], p[2], p[3]}), pattern(desk.back, 30.75, 10.75));
}

TEST_F(Capture, StreamDeliversCompleteFramesThenIdleOnItsQueueAndCountsStartsAndStops) {
  struct Sink final : pc::StreamOutput, pc::StreamDelegate {
    std::mutex mutex;
    std::vector<pc::SampleBuffer> samples;
    std::vector<std::optional<pc::Error>> stops;
    std::thread::id queue_thread;
    void stream_did_output_sample_buffer(pc::Stream&, const pc::SampleBuffer& s, pc::OutputType) override {
      std::lock_guard lock(mutex);
      queue_thread = std::this_thread::get_id();
      samples.push_back(s);
    }
    void stream_did_stop_with_error(pc::Stream&, const std::optional<pc::Error>& e) override {
      std::lock_guard lock(mutex);
      stops.push_back(e);
    }
    std::size_t count() {
      std::lock_guard lock(mutex);
      return samples.size();
    }
  };
  auto sink = std::make_shared<Sink>();
  std::weak_ptr<Sink> weak = sink;
  pc::Window front;
  const auto listed = content(true, true);
  for (auto& w : listed->windows)
    if (w.window_id == desk.front) front = w;
  auto stream = pc::make_stream(pc::filter_desktop_independent_window(front), {.width = 61, .height = 40}, sink);
  ASSERT_EQ(stream->add_stream_output(sink, pc::OutputType::Screen, dispatch::queue_create("test")), std::nullopt);
  std::promise<std::optional<pc::Error>> started;
  stream->start_capture([&](std::optional<pc::Error> e) { started.set_value(e); });
  EXPECT_EQ(started.get_future().get(), std::nullopt);
  ASSERT_TRUE(eventually([&] { return sink->count() >= 3; }, "a complete frame and two idle ones"));
  {
    std::lock_guard lock(sink->mutex);
    EXPECT_NE(sink->queue_thread, std::this_thread::get_id());
    const auto& first = sink->samples[0];
    EXPECT_EQ(first.attachments, nlohmann::json::parse(R"([{"SCStreamFrameInfoStatus": 0}])"));
    ASSERT_TRUE(first.image_buffer);
    auto& b = *first.image_buffer;
    EXPECT_EQ(b.pixel_format_type(), pc::PIXEL_FORMAT_BGRA);
    EXPECT_EQ(b.base_address(), nullptr) << "unreadable until locked";
    ASSERT_EQ(b.lock_base_address(true), 0);
    EXPECT_EQ(b.width(), 61u);
    EXPECT_GT(b.bytes_per_row(), 4u * 61);
    EXPECT_EQ(bgra_at(b, 60, 39), pattern(desk.front, 30.25, 19.75)) << "the window alone, scale 2";
    EXPECT_EQ(b.unlock_base_address(true), 0);
    EXPECT_EQ(sink->samples[1].attachments, nlohmann::json::parse(R"([{"SCStreamFrameInfoStatus": 1}])"));
    EXPECT_FALSE(sink->samples[1].image_buffer);
  }
  // A change of the world gives a new complete frame.
  world::change([&](world::World& w) { world::set_bounds(w, desk.back, {0, 0, 10, 10}); });
  eventually([&] { return pc::stream(stream->id())->complete_frames >= 2; });

  stream->stop_capture();
  const auto record = pc::stream(stream->id());
  EXPECT_EQ(record->starts, 1);
  EXPECT_EQ(record->stops, 1);
  EXPECT_FALSE(record->running);
  EXPECT_EQ(record->configuration.width, 61u);
  std::this_thread::sleep_for(100ms);  // what was queued before the stop drains
  const auto settled = sink->count();
  std::this_thread::sleep_for(100ms);
  EXPECT_EQ(sink->count(), settled) << "no samples after a stop";
  {
    std::lock_guard lock(sink->mutex);
    EXPECT_TRUE(sink->stops.empty()) << "stopping by the caller does not call the delegate";
  }
  sink.reset();
  stream.reset();
  eventually([&] { return weak.expired(); });
}

TEST_F(Capture, StreamKnobs) {
  struct Counter final : pc::StreamOutput, pc::StreamDelegate {
    std::atomic<int> complete{0}, idle{0};
    std::promise<std::optional<pc::Error>> stopped;
    std::shared_ptr<pc::PixelBuffer> buffer;
    std::mutex mutex;
    void stream_did_output_sample_buffer(pc::Stream&, const pc::SampleBuffer& s, pc::OutputType) override {
      if (s.image_buffer) {
        std::lock_guard lock(mutex);
        buffer = s.image_buffer;
        ++complete;
      } else {
        ++idle;
      }
    }
    void stream_did_stop_with_error(pc::Stream&, const std::optional<pc::Error>& e) override { stopped.set_value(e); }
  };
  auto run = [&](pc::Knobs knobs, auto check) {
    pc::set_knobs(knobs);
    auto out = std::make_shared<Counter>();
    auto stream = pc::make_stream(pc::filter_display_excluding_windows(display(2), {}), {}, out);
    stream->add_stream_output(out, pc::OutputType::Screen, dispatch::queue_create("test"));
    std::promise<void> started;
    stream->start_capture([&](std::optional<pc::Error>) { started.set_value(); });
    started.get_future().get();
    check(*out, *stream);
    stream->stop_capture();
  };
  run({.frames = pc::Frames::NeverComplete}, [](Counter& c, pc::Stream&) {
    eventually([&] { return c.idle >= 3; });
    EXPECT_EQ(c.complete, 0);
  });
  run({.frames = pc::Frames::IdleAfterFirst}, [](Counter& c, pc::Stream&) {
    world::change([](world::World&) {});
    eventually([&] { return c.idle >= 3; });
    EXPECT_EQ(c.complete, 1);
  });
  run({.frames = pc::Frames::StopAtStart, .stop_error = std::nullopt}, [](Counter& c, pc::Stream& s) {
    EXPECT_EQ(c.stopped.get_future().get(), std::nullopt) << "a stop without an error";
    EXPECT_FALSE(pc::stream(s.id())->running);
  });
  run({.buffer = pc::BufferFault::NotBgra}, [](Counter& c, pc::Stream&) {
    ASSERT_TRUE(eventually([&] { return c.complete >= 1; }, "a complete frame"));
    std::lock_guard lock(c.mutex);
    EXPECT_EQ(c.buffer->pixel_format_type(), pc::PIXEL_FORMAT_420V);
    EXPECT_EQ(c.buffer->plane_count(), 2u);
  });
  run({.buffer = pc::BufferFault::Unlockable}, [](Counter& c, pc::Stream&) {
    ASSERT_TRUE(eventually([&] { return c.complete >= 1; }, "a complete frame"));
    std::lock_guard lock(c.mutex);
    EXPECT_NE(c.buffer->lock_base_address(true), 0);
  });
  run({.buffer = pc::BufferFault::NoBaseAddress}, [](Counter& c, pc::Stream&) {
    ASSERT_TRUE(eventually([&] { return c.complete >= 1; }, "a complete frame"));
    std::lock_guard lock(c.mutex);
    ASSERT_EQ(c.buffer->lock_base_address(true), 0);
    EXPECT_EQ(c.buffer->base_address(), nullptr);
  });
  {
    // A late first frame waits on the platform clock.
    auto manual = clock::install_manual();
    run({.first_frame_delay = 3s}, [&](Counter& c, pc::Stream&) {
      std::this_thread::sleep_for(100ms);
      EXPECT_EQ(c.complete + c.idle, 0);
      manual->advance(3s);
      eventually([&] { return c.complete >= 1; });
    });
  }
  // The platform stops running streams with an error of its choosing.
  run({}, [](Counter& c, pc::Stream&) {
    pc::stop_streams(pc::Error{"SCStreamErrorDomain", -3815});
    EXPECT_EQ(c.stopped.get_future().get(), (pc::Error{"SCStreamErrorDomain", -3815}));
  });
  faults::set("capture_start", faults::Fault::fail(-3801));
  auto stream = pc::make_stream(pc::filter_display_excluding_windows(display(2), {}), {}, nullptr);
  std::promise<std::optional<pc::Error>> refused;
  stream->start_capture([&](std::optional<pc::Error> e) { refused.set_value(e); });
  EXPECT_EQ(refused.get_future().get(), (pc::Error{"SCStreamErrorDomain", -3801}));
  EXPECT_EQ(pc::stream(stream->id())->starts, 0);
}

// Luma of an 8-bit RGB colour in video-range BT.709.
double luma(double r, double g, double b) { return 16 + 219 * (0.2126 * r + 0.7152 * g + 0.0722 * b) / 255; }

TEST_F(Capture, VideoFramesFitTheContentFollowTheConfigurationAndKeepTheInterval) {
  struct Sink final : pc::StreamOutput {
    std::mutex mutex;
    std::vector<pc::SampleBuffer> samples;
    void stream_did_output_sample_buffer(pc::Stream&, const pc::SampleBuffer& s, pc::OutputType) override {
      std::lock_guard lock(mutex);
      samples.push_back(s);
    }
    std::vector<pc::SampleBuffer> taken() {
      std::lock_guard lock(mutex);
      return samples;
    }
  };
  auto manual = clock::install_manual();
  pc::set_knobs({.first_frame_started = true});
  pc::Window front;
  const auto listed = content(true, true);
  for (auto& w : listed->windows)
    if (w.window_id == desk.front) front = w;  // 30 x 20 points
  pc::Configuration config{.width = 100, .height = 100, .scales_to_fit = true, .preserves_aspect_ratio = true,
                           .pixel_format = pc::PIXEL_FORMAT_420V, .minimum_frame_interval = {1, 10, 1, 0}};
  auto sink = std::make_shared<Sink>();
  auto stream = pc::make_stream(pc::filter_desktop_independent_window(front), config, nullptr);
  stream->add_stream_output(sink, pc::OutputType::Screen, dispatch::queue_create("test"));
  std::promise<void> started;
  stream->start_capture([&](std::optional<pc::Error>) { started.set_value(); });
  started.get_future().get();
  ASSERT_TRUE(eventually([&] { return sink->taken().size() == 1; }, "sample 1"));
  std::this_thread::sleep_for(100ms);
  EXPECT_EQ(sink->taken().size(), 1u) << "nothing more until the interval has passed on the clock";

  auto status = [](const pc::SampleBuffer& s) { return s.attachments->at(0).at("SCStreamFrameInfoStatus").get<int>(); };
  auto y_at = [](pc::PixelBuffer& b, std::size_t i, std::size_t j) {
    return b.base_address_of_plane(0)[j * b.bytes_per_row_of_plane(0) + i];
  };
  auto first = sink->taken()[0];
  EXPECT_EQ(status(first), 4) << "the first frame is marked started";
  {
    auto& b = *first.image_buffer;
    ASSERT_EQ(b.pixel_format_type(), pc::PIXEL_FORMAT_420V);
    ASSERT_EQ(b.lock_base_address(true), 0);
    EXPECT_EQ(std::pair(b.width(), b.height()), std::pair(std::size_t{100}, std::size_t{100}));
    EXPECT_GT(b.bytes_per_row_of_plane(0), 100u);
    // 30 x 20 scaled by 10/3 to 100 x 66.7, centred: black bars above and below.
    EXPECT_EQ(y_at(b, 50, 5), 16);
    EXPECT_EQ(y_at(b, 50, 95), 16);
    EXPECT_EQ(b.base_address_of_plane(1)[2 * b.bytes_per_row_of_plane(1) + 50], 128);
    const double s = 10.0 / 3;
    const auto lx = std::floor(50.5 / s), ly = std::floor((50 - 17 + 0.5) / s);
    EXPECT_NEAR(y_at(b, 50, 50), luma(lx, ly, desk.front & 255), 1.0);
    b.unlock_base_address(true);
  }

  manual->advance(100ms);
  ASSERT_TRUE(eventually([&] { return sink->taken().size() == 2; }, "sample 2"));
  EXPECT_EQ(status(sink->taken()[1]), 1) << "idle: nothing changed";

  config.destination_rect = Rect{0, 0, 30, 20};
  stream->update_configuration(config);
  manual->advance(100ms);
  ASSERT_TRUE(eventually([&] { return sink->taken().size() == 3; }, "sample 3"));
  auto third = sink->taken()[2];
  EXPECT_EQ(status(third), 0) << "a new configuration gives a complete frame";
  {
    auto& b = *third.image_buffer;
    ASSERT_EQ(b.lock_base_address(true), 0);
    EXPECT_NEAR(y_at(b, 29, 19), luma(29, 19, desk.front & 255), 1.0) << "drawn at scale 1 into the rectangle";
    EXPECT_EQ(y_at(b, 31, 19), 16);
    EXPECT_EQ(y_at(b, 29, 21), 16);
    b.unlock_base_address(true);
  }
  const auto record = pc::stream(stream->id());
  EXPECT_EQ(record->updates, 1);
  EXPECT_EQ(record->configuration.destination_rect, config.destination_rect);
  EXPECT_EQ(record->configuration.minimum_frame_interval, (pc::Time{1, 10, 1, 0}));
  EXPECT_EQ(pc::running_streams(), 1);
  stream->stop_capture();
  EXPECT_EQ(pc::running_streams(), 0);
  clock::uninstall_manual();
}

// A started stream's samples: counts, and the last complete frame.
struct Samples final : pc::StreamOutput {
  std::mutex mutex;
  int complete = 0, idle = 0;
  std::shared_ptr<pc::PixelBuffer> last;
  void stream_did_output_sample_buffer(pc::Stream&, const pc::SampleBuffer& s, pc::OutputType) override {
    std::lock_guard lock(mutex);
    if (!s.image_buffer) {
      ++idle;
      return;
    }
    ++complete;
    last = s.image_buffer;
  }
  std::pair<int, int> counts() {
    std::lock_guard lock(mutex);
    return {complete, idle};
  }
  // Waits for complete frame number `n`, and gives its bytes, plane after plane (none when it did
  // not come).
  std::vector<std::uint8_t> frame(int n) {
    if (!eventually([&] { return counts().first >= n; }, "complete frame " + std::to_string(n))) return {};
    std::lock_guard lock(mutex);
    return bytes_of(*last);
  }
  static std::vector<std::uint8_t> bytes_of(pc::PixelBuffer& buffer) {
    std::vector<std::uint8_t> bytes;
    buffer.lock_base_address(true);
    for (std::size_t p = 0; p < std::max<std::size_t>(1, buffer.plane_count()); ++p) {
      const auto* b = buffer.base_address_of_plane(p);
      bytes.insert(bytes.end(), b, b + buffer.bytes_per_row_of_plane(p) * buffer.height_of_plane(p));
    }
    buffer.unlock_base_address(true);
    return bytes;
  }
};

std::shared_ptr<pc::Stream> started(std::shared_ptr<const pc::ContentFilter> filter, const pc::Configuration& config,
                                    const std::shared_ptr<Samples>& samples) {
  auto stream = pc::make_stream(std::move(filter), config, nullptr);
  stream->add_stream_output(samples, pc::OutputType::Screen, dispatch::queue_create("test"));
  auto begun = std::make_shared<std::promise<void>>();  // the handler's own: it may answer after a failed wait
  auto answered = begun->get_future();
  stream->start_capture([begun](std::optional<pc::Error>) { begun->set_value(); });
  if (answered.wait_for(GIVE_UP) != std::future_status::ready) ADD_FAILURE() << "the stream's start did not answer";
  return stream;
}

TEST_F(Capture, StreamFramesKeepTheRefreshAndGoOutAsSoonAsTheIntervalAllows) {
  auto manual = clock::install_manual();
  auto samples = std::make_shared<Samples>();
  // It asks for 100 a second; the display refreshes 60 times a second.
  auto stream = started(pc::filter_display_excluding_windows(display(2), {}),
                        {.minimum_frame_interval = {1, 100, 1, 0}}, samples);
  samples->frame(1);
  auto nudge = [&] { world::change([&](world::World& w) { world::set_bounds(w, desk.back, {10, 10, 50, 31}); }); };
  nudge();
  manual->advance(10ms);
  std::this_thread::sleep_for(50ms);
  EXPECT_EQ(samples->counts(), std::pair(1, 0)) << "not before a refresh has passed";
  manual->advance(7ms);
  samples->frame(2);
  // Nothing changed: an idle callback a refresh later. A change after it goes out at once, since
  // the last complete frame is a refresh behind; content that changes once a refresh, whenever in
  // it, gives a frame for each change.
  manual->advance(17ms);
  eventually([&] { return samples->counts().second == 1; }, "the idle callback a refresh after frame 2");
  nudge();
  samples->frame(3);
  EXPECT_EQ(samples->counts(), std::pair(3, 1));
  stream->stop_capture();
  clock::uninstall_manual();
}

TEST_F(Capture, AFrameWokenLateKeepsTheNextOneARefreshAfterIt) {
  auto manual = clock::install_manual();
  auto samples = std::make_shared<Samples>();
  auto stream = started(pc::filter_display_excluding_windows(display(2), {}),
                        {.minimum_frame_interval = {1, 66, 1, 0}}, samples);
  samples->frame(1);
  int x = 10;
  auto nudge = [&] { world::change([&](world::World& w) { world::set_bounds(w, desk.back, {double(++x), 10, 50, 30}); }); };
  nudge();
  std::this_thread::sleep_for(30ms);
  manual->advance(30ms);  // the stream's thread runs late
  samples->frame(2);
  nudge();
  manual->advance(9ms);
  std::this_thread::sleep_for(50ms);
  EXPECT_EQ(samples->counts().first, 2) << "a frame 9 ms after the last complete one";
  manual->advance(8ms);  // a refresh after frame 2
  samples->frame(3);
  stream->stop_capture();
  clock::uninstall_manual();
}

// The threads of this process, the fewest seen over a moment: the threads that answer starts end
// soon after.
int thread_count() {
  int fewest = std::numeric_limits<int>::max();
  for (int look = 0; look < 30; ++look, std::this_thread::sleep_for(10ms)) {
    int n = 0;
    for (const auto& entry : std::filesystem::directory_iterator("/proc/self/task")) n += entry.is_directory();
    fewest = std::min(fewest, n);
  }
  return fewest;
}

TEST_F(Capture, AStreamRunsOnOneThreadWhateverItsStartsAndStops) {
  auto samples = std::make_shared<Samples>();
  auto stream = started(pc::filter_display_excluding_windows(display(2), {}), {}, samples);
  samples->frame(1);
  const int one_pace = thread_count();
  // Idle callbacks in half a second: about 30 at the refresh, twice that for two threads.
  auto idle_in_half_a_second = [&] {
    const int before = samples->counts().second;
    std::this_thread::sleep_for(500ms);
    return samples->counts().second - before;
  };
  auto start = [&] {
    std::promise<std::optional<pc::Error>> answer;
    stream->start_capture([&](std::optional<pc::Error> e) { answer.set_value(e); });
    return answer.get_future().get();
  };
  EXPECT_EQ(start(), (pc::Error{"SCStreamErrorDomain", -3807})) << "already running";
  EXPECT_EQ(thread_count(), one_pace);
  EXPECT_LE(idle_in_half_a_second(), 40);
  // A restart after the platform stopped the stream, before the old thread has ended.
  pc::stop_streams(pc::Error{"SCStreamErrorDomain", -3815});
  EXPECT_EQ(start(), std::nullopt);
  EXPECT_LE(idle_in_half_a_second(), 40);
  EXPECT_EQ(thread_count(), one_pace);
  EXPECT_EQ(pc::stream(stream->id())->starts, 2);
  stream->stop_capture();
  EXPECT_EQ(start(), (pc::Error{"SCStreamErrorDomain", -3808})) << "stopped by its caller";
}

TEST_F(Capture, AFramePaintedOverTheLastShowsWhatOnePaintedWholeDoes) {
  // Each change, then a new stream's first frame to compare with: windows moved and resized, one
  // brought to the front, one moved partly off the picture. Odd sizes and a fitted '420v' frame
  // leave chroma blocks half inside what changed.
  const std::function<void(world::World&)> changes[] = {
      [&](world::World& w) { world::set_bounds(w, desk.back, {13.5, 11.25, 50, 30}); },
      [&](world::World& w) {
        world::set_bounds(w, desk.front, {40.5, 20, 21.75, 17});
        world::set_bounds(w, desk.back, {-7, 30, 33, 41});
      },
      [&](world::World& w) { world::bring_to_front(w, desk.back); },
  };
  const pc::Configuration configs[] = {
      {},
      {.width = 101, .height = 51, .scales_to_fit = true, .pixel_format = pc::PIXEL_FORMAT_420V},
  };
  auto filter = pc::filter_display_excluding_windows(display(1), {});
  for (const auto& config : configs) {
    SCOPED_TRACE(config.pixel_format);
    make_desk();  // the same window numbers again
    auto samples = std::make_shared<Samples>();
    auto stream = started(filter, config, samples);
    samples->frame(1);
    int n = 1;
    for (const auto& change : changes) {
      world::change(change);
      const auto painted_over = samples->frame(++n);
      auto fresh = std::make_shared<Samples>();
      auto whole = started(filter, config, fresh);
      EXPECT_EQ(painted_over, fresh->frame(1)) << "after change " << n - 1;
      whole->stop_capture();
    }
    stream->stop_capture();
  }
}

TEST_F(Capture, AFramePaintedIntoAnEarlierFramesBufferShowsWhatANewBufferDoes) {
  // After frames that leave buffers to paint into again, a new configuration of the same size
  // draws the content elsewhere in the frame: the rest must be as black as in a new stream's.
  const std::pair<pc::Configuration, pc::Configuration> changes[] = {
      {{.width = 101, .height = 51, .destination_rect = Rect{0, 0, 101, 51}, .pixel_format = pc::PIXEL_FORMAT_420V},
       {.width = 101, .height = 51, .destination_rect = Rect{31, 9, 40, 21}, .pixel_format = pc::PIXEL_FORMAT_420V}},
      {{.width = 101, .height = 51}, {.width = 101, .height = 51, .source_rect = Rect{10, 5, 60, 30}}},
  };
  auto filter = pc::filter_display_excluding_windows(display(1), {});
  for (const auto& [before, after] : changes) {
    SCOPED_TRACE(before.pixel_format);
    auto samples = std::make_shared<Samples>();
    auto stream = started(filter, before, samples);
    samples->frame(1);
    for (int n = 2; n <= 3; ++n) {
      world::change([&](world::World& w) { world::set_bounds(w, desk.back, {10.0 + n, 10, 50, 30}); });
      samples->frame(n);
    }
    stream->update_configuration(after);
    const auto reused = samples->frame(4);
    auto fresh = std::make_shared<Samples>();
    auto whole = started(filter, after, fresh);
    EXPECT_EQ(reused, fresh->frame(1));
    whole->stop_capture();
    stream->stop_capture();
  }
}

TEST_F(Capture, AFrameStillHeldKeepsItsPictureAndNoBufferOutlivesItsStream) {
  // A stream paints into buffers of its own that come back once let go: a frame a user still holds
  // keeps its picture while later frames are painted (over copies of the last, and whole), and
  // what the stream kept goes with it.
  const pc::Configuration configs[] = {
      {},
      {.width = 101, .height = 51, .scales_to_fit = true, .pixel_format = pc::PIXEL_FORMAT_420V, .queue_depth = 2},
  };
  auto filter = pc::filter_display_excluding_windows(display(1), {});
  for (const auto& config : configs) {
    SCOPED_TRACE(config.pixel_format);
    auto samples = std::make_shared<Samples>();
    auto stream = started(filter, config, samples);
    const auto first = samples->frame(1);
    std::shared_ptr<pc::PixelBuffer> held;
    {
      std::lock_guard lock(samples->mutex);
      held = samples->last;
    }
    for (int n = 2; n <= 8; ++n) {
      world::change([&](world::World& w) {
        if (n == 5) {
          world::bring_to_front(w, desk.back);  // painted whole
        } else {
          world::set_bounds(w, desk.back, {10.0 + n, 10, 50, 30});
        }
      });
      samples->frame(n);
      std::lock_guard lock(samples->mutex);
      EXPECT_NE(samples->last, held) << "frame " << n;
    }
    EXPECT_EQ(Samples::bytes_of(*held), first);
    stream->stop_capture();
    stream.reset();
    samples.reset();
    held.reset();
    eventually([] { return pc::live_pixel_buffers() == 0; }, "the stream's buffers to go");
  }
}

TEST_F(Capture, BuffersLeftUnusedForASecondAreLetGo) {
  // A user that held four frames made the stream paint into four buffers; once they are let go and
  // a second passes, they are freed instead of kept for good, also while the picture stays still.
  ASSERT_TRUE(eventually([] { return pc::live_pixel_buffers() == 0; }, "buffers of earlier streams to go"));
  auto manual = clock::install_manual();
  auto samples = std::make_shared<Samples>();
  auto stream = started(pc::filter_display_excluding_windows(display(1), {}), {.queue_depth = 8}, samples);
  // The stream's next frame after a change; the clock goes on by refreshes until it comes.
  auto next_frame = [&](int n) {
    world::change([&](world::World& w) { world::set_bounds(w, desk.back, {10.0 + n, 10, 50, 30}); });
    return eventually(
        [&] {
          manual->advance(17ms);
          std::this_thread::sleep_for(1ms);
          return samples->counts().first >= n;
        },
        "complete frame " + std::to_string(n));
  };
  std::vector<std::shared_ptr<pc::PixelBuffer>> held;
  for (int n = 1; n <= 4; ++n) {
    ASSERT_TRUE(n == 1 || next_frame(n));
    samples->frame(n);
    std::lock_guard lock(samples->mutex);
    held.push_back(samples->last);
  }
  EXPECT_EQ(pc::live_pixel_buffers(), 4);
  held.clear();
  manual->advance(2s);
  // Nothing changes: only the last frame, which the stream and the user still hold, stays.
  EXPECT_TRUE(eventually(
      [&] {
        manual->advance(17ms);
        std::this_thread::sleep_for(1ms);
        return pc::live_pixel_buffers() == 1;
      },
      "buffers unused for a second to go while nothing is painted"));
  ASSERT_TRUE(next_frame(5));
  // The frame painted last, and the one before it once the stream has handed the new one over.
  eventually([] { return pc::live_pixel_buffers() <= 2; }, "buffers unused for a second to go");
  stream->stop_capture();
}

TEST_F(Capture, WindowsAbsentFromTheContentAndEmptyContentRectangles) {
  pc::set_knobs({.empty_content_rects = true, .absent_windows = {desk.back}});
  const auto listed = content(true, false);
  pc::Window front;
  for (auto& w : listed->windows) {
    EXPECT_NE(w.window_id, desk.back);
    if (w.window_id == desk.front) front = w;
  }
  const auto f = pc::filter_desktop_independent_window(front);
  EXPECT_EQ(f->content_rect, Rect{});
  EXPECT_EQ(f->window->frame, front.frame);
}

TEST_F(Capture, OneShotImageLayouts) {
  struct Case {
    pc::ImageLayout layout;
    std::uint32_t bitmap_info;
    std::size_t bits_per_pixel;
    std::array<std::uint8_t, 4> first;  // the bytes of pixel (0, 0) of window `front` at (0.25, 0.25)
  };
  const auto n = static_cast<std::uint8_t>(desk.front & 255);
  const Case cases[] = {
      {pc::ImageLayout::Bgra, 0x2002, 32, {n, 0, 0, 255}},
      {pc::ImageLayout::RgbaPremultipliedLast, 0x1, 32, {0, 0, n, 255}},
      {pc::ImageLayout::RgbaLast, 0x3, 32, {0, 0, n, 255}},
      {pc::ImageLayout::RgbxNone, 0x0, 32, {0, 0, n, 0}},
      {pc::ImageLayout::RgbxSkipLast, 0x5, 32, {0, 0, n, 0}},
      {pc::ImageLayout::BgrxSkipFirst, 0x2006, 32, {n, 0, 0, 0}},
      {pc::ImageLayout::AlphaFirstDefaultOrder, 0x2, 32, {255, 0, 0, n}},
      {pc::ImageLayout::SixtyFourBits, 0x1, 64, {}},
  };
  pc::Window front;
  const auto listed = content(true, true);
  for (auto& w : listed->windows)
    if (w.window_id == desk.front) front = w;
  auto filter = pc::filter_desktop_independent_window(front);
  auto shoot = [&] {
    std::promise<std::shared_ptr<const pc::Image>> answer;
    pc::capture_image(filter, {}, [&](std::shared_ptr<const pc::Image> i, std::optional<pc::Error>) { answer.set_value(i); });
    return answer.get_future().get();
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(static_cast<int>(c.layout));
    pc::set_knobs({.layout = c.layout});
    auto image = shoot();
    ASSERT_TRUE(image);
    EXPECT_EQ(image->bitmap_info, c.bitmap_info);
    EXPECT_EQ(image->bits_per_pixel, c.bits_per_pixel);
    if (c.bits_per_pixel != 32) continue;
    auto data = pc::provider_copy_data(*image->provider);
    ASSERT_TRUE(data && data->byte_ptr());
    EXPECT_EQ((std::array<std::uint8_t, 4>{data->byte_ptr()[0], data->byte_ptr()[1], data->byte_ptr()[2], data->byte_ptr()[3]}),
              c.first);
  }
  pc::set_knobs({.layout = pc::ImageLayout::NoProvider});
  EXPECT_FALSE(shoot()->provider);
  pc::set_knobs({.layout = pc::ImageLayout::NullBytes});
  auto data = pc::provider_copy_data(*shoot()->provider);
  ASSERT_TRUE(data);
  EXPECT_EQ(data->byte_ptr(), nullptr);
  EXPECT_EQ(pc::image_requests().size(), std::size(cases) + 2);
}

TEST(Dispatch, SerialQueueRunsInOrderOffTheCallerAndDelayedWorkFollowsTheClock) {
  auto queue = dispatch::queue_create("serial");
  std::vector<int> seen;
  std::promise<void> done;
  std::thread::id where;
  for (int i = 0; i < 50; ++i) queue->async([&, i] {
    seen.push_back(i);  // one at a time, so no lock
    where = std::this_thread::get_id();
    if (i == 49) done.set_value();
  });
  queue.reset();  // queued blocks still run
  done.get_future().get();
  EXPECT_NE(where, std::this_thread::get_id());
  for (int i = 0; i < 50; ++i) EXPECT_EQ(seen[i], i);

  auto manual = clock::install_manual();
  std::atomic<bool> fired{false};
  dispatch::after(121s, [&] { fired = true; });
  manual->advance(120s);
  std::this_thread::sleep_for(50ms);
  EXPECT_FALSE(fired);
  manual->advance(1s);
  eventually([&] { return fired.load(); });
}

}  // namespace
}  // namespace platform
