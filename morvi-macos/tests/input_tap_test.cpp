// The session event tap's records: what the person's input leaves behind, what the server's own
// events and the echo of its hotkey chords do not, the queries over the records, and the switching
// of the tap from other threads through the main queue.
#include <gtest/gtest.h>

#include <chrono>
#include <future>
#include <string>
#include <thread>

#include "macos/input/records.h"
#include "macos/input/tap.h"
#include "platform/clock.h"
#include "platform/events.h"
#include "platform/faults.h"
#include "platform/world.h"
#include "support/input_records.h"

namespace {

using namespace std::chrono_literals;
namespace input = macos::input;
namespace et = macos::input::event_type;
namespace clock = platform::clock;
using testing_support::clear_input_records;
using testing_support::serve_main_until;

pid_t pid_of(const std::string& bundle) {
  return platform::world::read([&](const platform::world::World& w) {
    for (const auto& p : w.processes)
      if (p.bundle_id == bundle) return p.pid;
    return pid_t{0};
  });
}

std::uint32_t window_of(pid_t pid) {
  return platform::world::read([&](const platform::world::World& w) {
    for (const auto& win : w.windows)
      if (win.owner == pid && win.layer == 0) return win.number;
    return platform::WindowNumber{0};
  });
}

platform::Rect bounds_of(std::uint32_t window) {
  return platform::world::read(
      [&](const platform::world::World& w) { return platform::world::find_window(w, window)->bounds; });
}

input::SessionEvent event(std::uint32_t type, std::int64_t window = 0) {
  return input::SessionEvent{.type = type, .window_under = window};
}

input::SessionEvent key(std::uint32_t type, std::uint16_t code, std::uint64_t flags = 0, std::int64_t source = 0) {
  return input::SessionEvent{.type = type, .source_pid = source, .key_code = code, .flags = flags};
}

class Tap : public ::testing::Test {
 protected:
  void SetUp() override {
    platform::world::reset();
    clock_ = clock::install_manual(clock::Instant{} + 1h);
    clear_input_records();
  }
  void TearDown() override {
    clear_input_records();
    clock::uninstall_manual();
    platform::faults::reset();
    platform::world::reset();
  }

  std::shared_ptr<clock::Manual> clock_;
};

TEST_F(Tap, TouchesAndTypingCountWhileYoungerThan1500Ms) {
  const pid_t textedit = pid_of("com.apple.TextEdit");
  const pid_t safari = pid_of("com.apple.Safari");
  input::observe_session_event(event(et::LEFT_DOWN, 77));
  clock_->advance(1000ms);
  input::observe_session_event(event(et::SCROLL, 77));  // the second touch replaces the first
  {
    std::lock_guard lock(input::SHARED.mutex);
    ASSERT_EQ(input::SHARED.value.touches.size(), 1u);
  }
  auto placing = input::placing({77, 78});
  // The press stamped TextEdit's typing at the start; the scroll renewed the touch 1000 ms later.
  const auto start = clock::Instant{} + 1h;
  clock_->set(start + 1499ms);
  EXPECT_TRUE(input::typed_in(textedit));
  clock_->set(start + 1500ms);
  EXPECT_FALSE(input::typed_in(textedit));
  clock_->set(start + 1000ms + 1499ms);
  EXPECT_TRUE(placing.touched(77, safari));
  clock_->set(start + 1000ms + 1500ms);
  EXPECT_FALSE(placing.touched(77, safari));
  EXPECT_FALSE(input::typed_in(safari));
}

TEST_F(Tap, APlacedWindowTouchedMeanwhileStaysTouchedUntilThePlacingEnds) {
  const pid_t safari = pid_of("com.apple.Safari");
  {
    auto placing = input::placing({5, 6});
    clock_->advance(10s);  // nothing recent from before
    input::observe_session_event(event(et::LEFT_DRAGGED, 6));
    clock_->advance(10s);
    EXPECT_TRUE(placing.touched(6, safari));
    EXPECT_FALSE(placing.touched(5, safari));
  }
  std::lock_guard lock(input::SHARED.mutex);
  EXPECT_TRUE(input::SHARED.value.placing.empty());
}

TEST_F(Tap, TheServersOwnEventsChangeNothing) {
  input::WATCHING = true;
  input::MENU_OPEN = true;
  const auto presses = input::PRESSES.load();
  auto marked = event(et::LEFT_DOWN, 9);
  marked.user_data = input::MARKER;
  input::observe_session_event(marked);
  auto typed = key(et::KEY_DOWN, 48, 0x100000, 1234);
  typed.user_data = input::MARKER;
  input::observe_session_event(typed);
  EXPECT_EQ(input::PRESSES.load(), presses);
  EXPECT_EQ(input::PERSON_EVENT.load(), 0u);
  EXPECT_EQ(input::MENU_EVENT.load(), 0u);
  EXPECT_FALSE(input::person_switched());
  std::lock_guard lock(input::SHARED.mutex);
  EXPECT_TRUE(input::SHARED.value.touches.empty());
}

TEST_F(Tap, KeysFromAnotherProcessRightAfterAHotkeyChordAreItsEcho) {
  struct Case {
    std::int64_t source;
    std::chrono::milliseconds after;
    bool counted;
  };
  for (const Case c : {Case{4242, 200ms, false}, Case{4242, 300ms, true}, Case{0, 200ms, true}}) {
    clear_input_records();
    input::WATCHING = true;
    {
      std::lock_guard lock(input::HOTKEY_AT.mutex);
      input::HOTKEY_AT.value = clock::now();
    }
    clock_->advance(c.after);
    input::observe_session_event(key(et::KEY_DOWN, 48, 0x100000, c.source));
    const auto label = std::to_string(c.source) + " after " + std::to_string(c.after.count()) + " ms";
    EXPECT_EQ(input::PERSON_EVENT.load(), c.counted ? et::KEY_DOWN : 0u) << label;
    EXPECT_EQ(input::person_switched(), c.counted) << label;
    EXPECT_EQ(input::typed_in(pid_of("com.apple.TextEdit")), c.counted) << label;
  }
}

TEST_F(Tap, PossibleApplicationSwitchesStampTheSwitchForOneSecond) {
  struct Case {
    const char* what;
    input::SessionEvent event;
    bool stamps;
  };
  const Case cases[] = {
      {"Command alone", key(et::FLAGS_CHANGED, 55, 0x100000), true},
      {"Control alone", key(et::FLAGS_CHANGED, 59, 0x40000), true},
      {"Shift alone", key(et::FLAGS_CHANGED, 56, 0x20000), false},
      {"Command-Tab", key(et::KEY_DOWN, 48, 0x100000), true},
      {"F3 (Mission Control)", key(et::KEY_DOWN, 160), true},
      {"a plain key", key(et::KEY_DOWN, 0), false},
      {"a key up with Command", key(et::KEY_UP, 48, 0x100000), false},
      {"a right click", event(et::RIGHT_DOWN, 3), true},
      {"a mouse move", event(et::MOVED), false},
  };
  for (const auto& c : cases) {
    clear_input_records();
    input::observe_session_event(c.event);
    EXPECT_EQ(input::person_switched(), c.stamps) << c.what;
  }
  clear_input_records();
  input::observe_session_event(key(et::FLAGS_CHANGED, 55, 0x100000));
  clock_->advance(999ms);
  EXPECT_TRUE(input::person_switched());
  clock_->advance(1ms);
  EXPECT_FALSE(input::person_switched());
}

TEST_F(Tap, AnyKeyInTheDockOrSpotlightMayBeASwitch) {
  const pid_t dock = platform::world::change([](platform::world::World& w) {
    const pid_t pid = platform::world::add_process(w, {.name = "Dock", .bundle_id = "com.apple.dock"});
    w.front = pid;
    return pid;
  });
  ASSERT_NE(dock, 0);
  input::observe_session_event(key(et::KEY_DOWN, 0));
  EXPECT_TRUE(input::person_switched());
}

TEST_F(Tap, TheRingKeepsTheWindowsOfTheLast32Presses) {
  const auto before = input::PRESSES.load();
  for (std::uint32_t window = 1; window <= 33; ++window) input::observe_session_event(event(et::OTHER_DOWN, window));
  input::observe_session_event(event(et::LEFT_UP, 50));  // not a press
  EXPECT_EQ(input::PRESSES.load(), before + 33);
  std::lock_guard lock(input::PRESS_RING.mutex);
  const auto& ring = input::PRESS_RING.value;
  ASSERT_EQ(ring.size(), 32u);
  EXPECT_EQ(ring.front().window, 2u);
  EXPECT_EQ(ring.front().number, before + 2);
  EXPECT_EQ(ring.back().window, 33u);
  EXPECT_EQ(ring.back().number, before + 33);
}

TEST_F(Tap, APressWithoutAWindowNumberFindsTheNormalWindowUnderIt) {
  const std::uint32_t untitled = window_of(pid_of("com.apple.TextEdit"));
  const auto b = bounds_of(untitled);
  auto press = event(et::LEFT_DOWN);
  press.x = b.x + 1;
  press.y = b.y + 1;
  input::observe_session_event(press);
  std::lock_guard lock(input::PRESS_RING.mutex);
  ASSERT_EQ(input::PRESS_RING.value.size(), 1u);
  EXPECT_EQ(input::PRESS_RING.value.back().window, untitled);
}

TEST_F(Tap, AScreenBatchCountsEveryInputAWindowBatchOnlyInputToItsWindow) {
  input::WATCHING = true;
  input::observe_session_event(event(et::MOVED));
  input::observe_session_event(event(et::LEFT_DOWN, 3));
  EXPECT_EQ(input::PERSON_EVENT.load(), et::MOVED);  // the first input wins

  const pid_t textedit = pid_of("com.apple.TextEdit");
  const std::uint32_t untitled = window_of(textedit);
  input::PERSON_EVENT = 0;
  input::TARGET_PID = textedit;
  input::TARGET_WINDOW = untitled;
  input::observe_session_event(event(et::MOVED));
  input::observe_session_event(event(et::LEFT_DOWN, untitled + 1));
  input::observe_session_event(key(et::KEY_DOWN, 0));  // TextEdit is not driven yet: no window
  EXPECT_EQ(input::PERSON_EVENT.load(), 0u);
  input::add_driven(textedit);
  input::observe_session_event(key(et::KEY_DOWN, 0));  // into the driven application's focused window
  EXPECT_EQ(input::PERSON_EVENT.load(), et::KEY_DOWN);
  auto placing = input::placing({});
  EXPECT_TRUE(placing.touched(untitled, pid_of("com.apple.Safari")));

  input::PERSON_EVENT = 0;
  input::WATCHING = false;
  input::observe_session_event(event(et::LEFT_DOWN, untitled));
  EXPECT_EQ(input::PERSON_EVENT.load(), 0u);
}

TEST_F(Tap, AnOpenMenuKeepsThePersonsFirstKeyOrPress) {
  input::observe_session_event(key(et::KEY_DOWN, 0));
  EXPECT_EQ(input::MENU_EVENT.load(), 0u);
  input::MENU_OPEN = true;
  input::observe_session_event(event(et::MOVED));
  input::observe_session_event(event(et::RIGHT_DOWN, 4));
  input::observe_session_event(key(et::KEY_DOWN, 0));
  EXPECT_EQ(input::MENU_EVENT.load(), et::RIGHT_DOWN);
}

TEST(TapHotkey, SystemChords) {
  constexpr std::uint64_t cmd = 0x100000, ctrl = 0x40000, opt = 0x80000, shift = 0x20000, caps = 0x10000;
  struct Case {
    std::uint16_t code;
    std::uint64_t flags;
    bool hotkey;
  };
  const Case cases[] = {
      {48, cmd, true},           {48, ctrl, false},         {50, cmd | caps, true}, {49, ctrl, true},
      {49, 0, false},            {2, cmd | opt, true},      {2, cmd, false},        {53, cmd | opt | shift, true},
      {12, cmd | ctrl, true},    {12, cmd, false},          {21, cmd | shift, true}, {21, cmd, false},
      {123, ctrl, true},         {126, cmd, false},         {0, cmd | ctrl | opt | shift, false},
  };
  for (const auto& c : cases) EXPECT_EQ(input::hotkey(c.code, c.flags), c.hotkey) << c.code << " " << c.flags;
}

// The tap belongs to the main thread and lives for the rest of the process, so its switching is one
// story told in order.
TEST(TapSwitching, OnDemandOnOffAndBackAfterTheSystemDisabledIt) {
  namespace pe = platform::events;
  platform::world::reset();
  clear_input_records();
  const auto watch = [](bool on) {
    auto done = std::async(std::launch::async, [on] { return input::watch(on); });
    EXPECT_TRUE(serve_main_until(done));
    return done.get();
  };
  const auto person_clicks = [] {
    const auto before = input::PRESSES.load();
    pe::post(*pe::create_mouse(nullptr, pe::type::LEFT_MOUSE_DOWN, {5, 300}, pe::MouseButton::Left));
    pe::post(*pe::create_mouse(nullptr, pe::type::LEFT_MOUSE_UP, {5, 300}, pe::MouseButton::Left));
    testing_support::run_main_once();
    return input::PRESSES.load() - before;
  };

  // Start-up could not create the tap: a batch cannot watch either while access is missing.
  platform::world::change([](platform::world::World& w) { w.permissions.listen_event = false; });
  auto refused = watch(true);
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().code, error::Code::PermissionDenied);
  EXPECT_EQ(refused.error().context,
            "Input requires the listen-only session event tap, which Accessibility has not yet allowed");
  EXPECT_FALSE(input::TAP_INSTALLED.load());
  EXPECT_FALSE(input::WATCHING.load());

  // Once allowed, the next batch creates it.
  platform::world::change([](platform::world::World& w) { w.permissions.listen_event = true; });
  ASSERT_TRUE(watch(true));
  EXPECT_TRUE(input::TAP_INSTALLED.load());
  EXPECT_TRUE(input::WATCHING.load());
  EXPECT_EQ(person_clicks(), 1u);
  EXPECT_EQ(input::PERSON_EVENT.load(), et::LEFT_DOWN);

  // Nothing driven: off means off.
  ASSERT_TRUE(watch(false));
  EXPECT_FALSE(input::WATCHING.load());
  EXPECT_EQ(person_clicks(), 0u);

  // After a window batch the tap stays on for good.
  input::add_driven(pid_of("com.apple.Safari"));
  ASSERT_TRUE(watch(true));
  ASSERT_TRUE(watch(false));
  EXPECT_EQ(person_clicks(), 1u);
  auto released = std::async(std::launch::async, [] { input::release_tap_when_idle(); });
  ASSERT_TRUE(serve_main_until(released));
  EXPECT_EQ(person_clicks(), 1u);

  // The system switches the tap off; the callback switches it back on at once.
  platform::sim::events::disable_taps();
  testing_support::run_main_once();
  EXPECT_EQ(person_clicks(), 1u);
  clear_input_records();
}

TEST(TapSwitching, AStalledMainThreadTimesOutAndTheLateJobDoesNothing) {
  auto manual = clock::install_manual(clock::Instant{} + 1h);
  bool ran = false;
  auto waiting = std::async(std::launch::async, [&] { return input::on_main([&] { return ran = true; }); });
  // The main thread is busy here: the waiter gives up after 2 s on the clock.
  while (manual->waiters() == 0) std::this_thread::sleep_for(1ms);
  manual->advance(1999ms);
  EXPECT_EQ(waiting.wait_for(50ms), std::future_status::timeout);
  manual->advance(1ms);
  ASSERT_EQ(waiting.wait_for(20s), std::future_status::ready);
  EXPECT_FALSE(waiting.get().has_value());
  testing_support::run_main_once();
  EXPECT_FALSE(ran);

  auto watched = std::async(std::launch::async, [] { return input::watch(true); });
  while (manual->waiters() == 0) std::this_thread::sleep_for(1ms);
  manual->advance(2s);
  auto timed_out = watched.get();
  ASSERT_FALSE(timed_out);
  EXPECT_EQ(error::to_string(timed_out.error()), "Timeout: Main-thread event tap control timed out");
  testing_support::run_main_once();
  clock::uninstall_manual();
}

}  // namespace
