// The person guard on the simulated desktop: a change of the foreground the action caused is undone
// (with a note where something stays open), one the person made is adopted; and the launch watch
// that keeps a starting application from taking the front.
#include <gtest/gtest.h>

#include <chrono>
#include <future>
#include <memory>
#include <string>
#include <thread>

#include "macos/ax/ax.h"
#include "macos/input/guard.h"
#include "macos/input/launch_watch.h"
#include "macos/input/records.h"
#include "macos/input/tap.h"
#include "macos/skylight.h"
#include "platform/clock.h"
#include "platform/events.h"
#include "platform/faults.h"
#include "platform/skylight.h"
#include "platform/world.h"
#include "support/input_records.h"

namespace {

using namespace std::chrono_literals;
namespace input = macos::input;
namespace clock = platform::clock;
namespace world = platform::world;

pid_t pid_of(const std::string& bundle) {
  return world::read([&](const world::World& w) {
    for (const auto& p : w.processes)
      if (p.bundle_id == bundle) return p.pid;
    return pid_t{0};
  });
}

std::uint32_t window_of(pid_t pid) {
  return world::read([&](const world::World& w) {
    for (const auto& win : w.windows)
      if (win.owner == pid && win.layer == 0) return win.number;
    return platform::WindowNumber{0};
  });
}

pid_t front() {
  return world::read([](const world::World& w) { return w.front; });
}

// Bounded in real time, so that a fault shows as a failure rather than a hang.
bool eventually(const std::function<bool()>& ready) {
  const auto end = std::chrono::steady_clock::now() + 20s;
  while (!ready()) {
    if (std::chrono::steady_clock::now() > end) return false;
    std::this_thread::sleep_for(1ms);
  }
  return true;
}

// The person works in TextEdit; the agent acts on Safari, whose window lies behind TextEdit's.
class Guard : public ::testing::Test {
 protected:
  void SetUp() override {
    world::reset();
    clock_ = clock::install_manual(clock::Instant{} + 1h);
    testing_support::clear_input_records();
    person_ = pid_of("com.apple.TextEdit");
    target_ = pid_of("com.apple.Safari");
    target_window_ = window_of(target_);
    ASSERT_EQ(front(), person_);
    const auto person_window = window_of(person_);
    world::change([&](world::World& w) {
      world::set_bounds(w, person_window, {100, 100, 600, 400});
      world::set_bounds(w, target_window_, {150, 150, 600, 400});
    });
  }
  void TearDown() override {
    testing_support::clear_input_records();
    platform::faults::reset();
    world::reset();
    platform::sim::skylight::reset_symbols();
    macos::skylight::testing::reload_symbols();
    clock::uninstall_manual();
  }

  // A window of `owner` that opens in front of the person's window.
  std::uint32_t open_window_over_person(pid_t owner) {
    return world::change([&](world::World& w) {
      return world::add_window(w, {.owner = owner, .bounds = {200, 200, 300, 200}, .title = "Sheet"});
    });
  }

  std::shared_ptr<clock::Manual> clock_;
  pid_t person_ = 0;
  pid_t target_ = 0;
  std::uint32_t target_window_ = 0;
};

TEST_F(Guard, TheTargetTakingTheFrontIsUndoneWithoutANote) {
  auto guard = input::Guard::make(target_, target_window_, std::nullopt);
  EXPECT_EQ(guard.person, person_);
  world::change([&](world::World& w) { world::activate(w, target_); });
  ASSERT_TRUE(guard.check(false));
  EXPECT_EQ(front(), person_);
  EXPECT_TRUE(guard.notes.empty());
}

TEST_F(Guard, AServicePanelOfTheTargetTakingTheFrontIsUndoneWithANote) {
  auto guard = input::Guard::make(target_, target_window_, std::nullopt);
  const pid_t panel = world::change([&](world::World& w) {
    const pid_t pid = world::add_process(
        w, {.name = "Open and Save Panel Service", .bundle_id = "com.apple.appkit.xpc.openAndSavePanelService"});
    world::find_process(w, pid)->responsible = target_;
    world::add_window(w, {.owner = pid, .bounds = {900, 500, 300, 200}, .title = "Open"});
    world::activate(w, pid);
    return pid;
  });
  EXPECT_EQ(input::panel_host(panel), target_);
  ASSERT_TRUE(guard.check(false));
  EXPECT_EQ(front(), person_);
  EXPECT_EQ(guard.notes,
            std::vector<std::string>{"Open and Save Panel Service came to the front for the action and TextEdit was "
                                     "brought back in front"});
}

TEST_F(Guard, WhenThePersonsApplicationCannotComeBackTheBatchStops) {
  auto guard = input::Guard::make(target_, target_window_, std::nullopt);
  world::change([&](world::World& w) {
    world::activate(w, target_);
    w.skylight_missing = {std::string(platform::skylight::SET_FRONT_PROCESS_WITH_OPTIONS)};
    w.permissions.accessibility = false;  // no raise either
  });
  platform::sim::skylight::reset_symbols();
  macos::skylight::testing::reload_symbols();
  platform::faults::set("activate", platform::faults::Fault::fail(-1));
  auto checked = guard.check(false);
  ASSERT_FALSE(checked);
  EXPECT_EQ(error::to_string(checked.error()),
            "ForegroundChanged: Safari came to the front and the person's application could not be brought back; no "
            "further input was sent");

  // The window server's front call alone is enough.
  world::change([](world::World& w) { w.skylight_missing.clear(); });
  platform::sim::skylight::reset_symbols();
  macos::skylight::testing::reload_symbols();
  ASSERT_TRUE(guard.check(false));
  EXPECT_EQ(front(), person_);
}

// A stop may come as the guard finds the front taken: the person's application still comes back,
// here only through raising its focused window, a read and a write that the stop must not cut.
TEST_F(Guard, ThePersonsApplicationComesBackAlsoOnceAStopCame) {
  auto guard = input::Guard::make(target_, target_window_, std::nullopt);
  world::change([&](world::World& w) {
    world::activate(w, target_);
    w.skylight_missing = {std::string(platform::skylight::SET_FRONT_PROCESS_WITH_OPTIONS)};
  });
  platform::sim::skylight::reset_symbols();
  macos::skylight::testing::reload_symbols();
  platform::faults::set("activate", platform::faults::Fault::fail(-1));
  const auto person_window = window_of(person_);
  const auto top = [] {
    return world::read([](const world::World& w) {
      for (const auto& win : w.windows)
        if (win.layer == 0 && win.on_screen) return win.number;
      return platform::WindowNumber{0};
    });
  };
  ASSERT_NE(top(), person_window);
  const macos::ax::StopScope stopped([]() -> Result<void> { return fail(error::Code::Stopped, "a stop came"); });
  auto checked = guard.check(false);
  ASSERT_TRUE(checked) << error::to_string(checked.error());
  EXPECT_EQ(top(), person_window);
}

TEST_F(Guard, AChangeThePersonMadeIsAdopted) {
  const pid_t notes = pid_of("com.apple.Notes");
  auto guard = input::Guard::make(target_, target_window_, std::nullopt);
  world::change([&](world::World& w) { world::activate(w, notes); });
  ASSERT_TRUE(guard.check(false));
  EXPECT_EQ(guard.person, notes);
  EXPECT_EQ(front(), notes);

  // Even the target counts as the person's choice right after a possible switch.
  {
    std::lock_guard lock(input::SWITCHED.mutex);
    input::SWITCHED.value = clock::now();
  }
  clock_->advance(999ms);
  world::change([&](world::World& w) { world::activate(w, target_); });
  ASSERT_TRUE(guard.check(false));
  EXPECT_EQ(guard.person, target_);
  EXPECT_EQ(front(), target_);
  EXPECT_TRUE(guard.notes.empty());
}

TEST_F(Guard, AWindowOfTheTargetRisingAboveThePersonIsSentBackNotedUnlessItIsTheTargetWindow) {
  auto guard = input::Guard::make(target_, target_window_, std::nullopt);
  ASSERT_TRUE(guard.check(false));  // the baseline's windows examined now

  const auto sheet = open_window_over_person(target_);
  clock_->advance(30ms);
  ASSERT_TRUE(guard.check(false));  // too soon to look at the windows again
  EXPECT_TRUE(guard.notes.empty());
  clock_->advance(20ms);
  ASSERT_TRUE(guard.check(false));
  ASSERT_EQ(guard.notes.size(), 1u);
  EXPECT_EQ(guard.notes[0],
            "a window of Safari opened in front of the person's windows (a panel or sheet the action opened); it is "
            "still open, and TextEdit was brought back in front");
  EXPECT_EQ(input::above_person(person_), (std::vector<std::pair<std::uint32_t, pid_t>>{}));
  (void)sheet;

  guard.notes.clear();
  world::change([&](world::World& w) { world::bring_to_front(w, target_window_); });
  ASSERT_TRUE(guard.check(true));
  EXPECT_TRUE(guard.notes.empty());
  EXPECT_EQ(input::above_person(person_), (std::vector<std::pair<std::uint32_t, pid_t>>{}));
}

TEST_F(Guard, WindowsAboveThePersonOverlapTheirWindowsInOrder) {
  const pid_t notes = pid_of("com.apple.Notes");
  const auto over = open_window_over_person(notes);
  const auto beside = world::change([&](world::World& w) {
    return world::add_window(w, {.owner = target_, .bounds = {800, 100, 200, 200}, .title = "Beside"});
  });
  const auto floating = world::change([&](world::World& w) {
    return world::add_window(
        w, {.owner = target_, .bounds = {100, 100, 200, 200}, .layer = world::level::FLOATING, .title = "Float"});
  });
  (void)beside;
  (void)floating;
  EXPECT_EQ(input::above_person(person_), (std::vector<std::pair<std::uint32_t, pid_t>>{{over, notes}}));
  EXPECT_EQ(input::above_person(pid_t{123}), std::nullopt);  // no window of that process
}

TEST(GuardNames, NamesAndBundlesFallBack) {
  world::reset();
  EXPECT_EQ(input::app_name(pid_of("com.apple.Safari")), "Safari");
  EXPECT_EQ(input::app_name(pid_t{77}), "process 77");
  EXPECT_EQ(input::bundle_of(pid_of("com.apple.Safari")), "com.apple.Safari");
  EXPECT_EQ(input::bundle_of(pid_t{77}), std::nullopt);
  EXPECT_EQ(input::panel_host(pid_of("com.apple.Safari")), std::nullopt);
}

class LaunchWatch : public Guard {};

TEST_F(LaunchWatch, LaunchingThePersonsOwnApplicationWatchesNothing) {
  auto flag = std::make_shared<std::atomic<bool>>(true);
  input::watch_launch(input::launch_guard("com.apple.TextEdit"), flag);
  EXPECT_EQ(input::LAUNCH_WATCHES.load(), 0u);
}

TEST_F(LaunchWatch, AMainThreadThatDoesNotAnswerStartsNoWatch) {
  auto flag = std::make_shared<std::atomic<bool>>(true);
  ::testing::internal::CaptureStderr();
  auto starting = std::async(std::launch::async, [&] { input::watch_launch(input::launch_guard("com.apple.Safari"), flag); });
  // The main thread is busy with this test: the tap switch, then the release, each wait 2 s.
  while (starting.wait_for(1ms) != std::future_status::ready)
    if (clock_->waiters() > 0) clock_->advance(2s);
  EXPECT_EQ(::testing::internal::GetCapturedStderr(),
            "Watching the launched application's activation failed: Timeout: Main-thread event tap control timed out\n"
            "Releasing the session event tap after the foreground watch failed: Timeout: Main-thread event tap "
            "control timed out\n");
  EXPECT_EQ(input::LAUNCH_WATCHES.load(), 0u);
  testing_support::run_main_once();  // the late jobs do nothing
}

TEST_F(LaunchWatch, TheLaunchedApplicationIsSentBackWhileItStartsUntilAScreenBatchTakesOver) {
  auto flag = std::make_shared<std::atomic<bool>>(true);
  auto guard = input::launch_guard("com.apple.Safari");
  ASSERT_EQ(guard.person, person_);
  input::LAUNCH_WATCHES = 1;
  auto watching = std::async(std::launch::async, [&, guard = std::move(guard)]() mutable {
    input::watch_after(std::move(guard), 100ms, "the launch", flag, input::BATCHES.load());
  });
  const auto pass = [&] {
    ASSERT_TRUE(eventually([&] { return clock_->waiters() > 0; }));
    clock_->advance(50ms);
  };

  world::change([&](world::World& w) { world::activate(w, target_); });
  pass();
  EXPECT_TRUE(eventually([&] { return front() == person_; }));
  // The launch goes on far past the watch's window: the watch goes on.
  for (int i = 0; i < 6; ++i) pass();
  EXPECT_EQ(watching.wait_for(0s), std::future_status::timeout);

  {
    std::lock_guard state(input::BATCH_STATE);
    input::DRIVEN_PID = 0;
    input::BATCHES.fetch_add(1);
  }
  while (watching.wait_for(0s) != std::future_status::ready) {
    if (clock_->waiters() > 0) clock_->advance(50ms);
    testing_support::run_main_once();
    std::this_thread::sleep_for(1ms);
  }
  EXPECT_EQ(input::LAUNCH_WATCHES.load(), 0u);
}

// The person's click on the HID route; how many presses the session tap saw of it.
std::uint64_t presses_seen_of_a_click() {
  namespace pe = platform::events;
  const auto before = input::PRESSES.load();
  pe::post(*pe::create_mouse(nullptr, pe::type::LEFT_MOUSE_DOWN, {5, 300}, pe::MouseButton::Left));
  pe::post(*pe::create_mouse(nullptr, pe::type::LEFT_MOUSE_UP, {5, 300}, pe::MouseButton::Left));
  testing_support::run_main_once();
  return input::PRESSES.load() - before;
}

TEST_F(LaunchWatch, AWatchThatRanOutLeavesNeitherItsThreadNorTheTapBehind) {
  if (!input::TAP_INSTALLED.load()) {
    ASSERT_TRUE(input::install_tap());
  }
  ASSERT_EQ(presses_seen_of_a_click(), 0u) << "the tap starts switched off";

  auto flag = std::make_shared<std::atomic<bool>>(false);
  auto starting = std::async(std::launch::async, [&] { input::watch_launch(input::launch_guard("com.apple.Safari"), flag); });
  ASSERT_TRUE(testing_support::serve_main_until(starting));
  ASSERT_EQ(input::LAUNCH_WATCHES.load(), 1u);
  EXPECT_EQ(presses_seen_of_a_click(), 1u) << "on while the launch is watched";

  // 20 s of the watch's polls go by; then it ends and releases the tap through the main queue.
  const auto end = std::chrono::steady_clock::now() + 20s;
  std::uint64_t seen = 1;
  while (std::chrono::steady_clock::now() < end) {
    if (clock_->waiters() > 0) clock_->advance(50ms);
    testing_support::run_main_once();
    if (input::LAUNCH_WATCHES.load() == 0 && (seen = presses_seen_of_a_click()) == 0) break;
    std::this_thread::sleep_for(1ms);
  }
  EXPECT_EQ(input::LAUNCH_WATCHES.load(), 0u);
  EXPECT_EQ(seen, 0u) << "the tap is off again: nothing was driven and no batch runs";
}

}  // namespace
