// Posting a batch's events on the simulated desktop: the route a screen or window batch takes, the
// marker, the hotkey note, the refusals, and the key counting that asks for a key-window recheck.
#include "macos/input/post.h"

#include <gtest/gtest.h>

#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "macos/input/records.h"
#include "macos/input/runner.h"
#include "macos/skylight.h"
#include "platform/clock.h"
#include "platform/events.h"
#include "platform/faults.h"
#include "platform/sim_control.h"
#include "platform/skylight.h"
#include "platform/world.h"

namespace {

namespace in = macos::input;
namespace ev = platform::events;
using nlohmann::json;
using namespace std::chrono_literals;

json ask(const json& request) { return json::parse(platform::sim::control::answer(request.dump())); }
std::vector<json> events_since(std::uint64_t since) {
  return ask({{"op", "events"}, {"since", since}})["ok"]["events"].get<std::vector<json>>();
}
std::uint64_t next_event() { return ask({{"op", "events"}, {"since", 0}})["ok"]["next"].get<std::uint64_t>(); }

pid_t pid_of(const std::string& bundle_id) {
  return platform::world::read([&](const platform::world::World& w) {
    for (const auto& p : w.processes)
      if (p.bundle_id == bundle_id) return p.pid;
    return pid_t{0};
  });
}
std::uint32_t window_titled(const std::string& title) {
  return platform::world::read([&](const platform::world::World& w) {
    for (const auto& win : w.windows)
      if (win.title == title) return win.number;
    return std::uint32_t{0};
  });
}

void lacking(std::vector<std::string> names) {
  platform::world::change([&](platform::world::World& w) { w.skylight_missing = std::move(names); });
  platform::sim::skylight::reset_symbols();
  macos::skylight::testing::reload_symbols();
}

class Post : public ::testing::Test {
 protected:
  void SetUp() override {
    platform::world::reset();
    lacking({});
    clock_ = platform::clock::install_manual(platform::clock::Instant{} + 1h);
    notes_ = pid_of("com.apple.Notes");
    window_ = window_titled("Notes");
    in::POSTED.store(0);
    {
      std::lock_guard lock(in::HOTKEY_AT.mutex);
      in::HOTKEY_AT.value.reset();
    }
  }
  void TearDown() override {
    platform::clock::uninstall_manual();
    platform::world::reset();
    lacking({});
  }
  // A window batch addressed to Notes's window.
  void address_notes(in::Batch& batch) {
    in::GuardRecord record{in::Guard::make(notes_, window_, std::nullopt), notes_, window_};
    batch.guard.put(std::move(record));
    batch.stop_generation = in::STOPS.load();
  }
  static ev::EventRef key(std::uint16_t keycode, bool down, std::uint64_t flags = 0, bool modifier = false) {
    auto event = in::key_event(modifier, keycode, down, flags);
    EXPECT_TRUE(event) << event.error().context;
    return *event;
  }

  std::shared_ptr<platform::clock::Manual> clock_;
  pid_t notes_ = 0;
  std::uint32_t window_ = 0;
};

TEST_F(Post, ScreenBatchesGoToTheHidStreamWindowBatchesToTheProcess) {
  const auto front = ask({{"op", "world"}})["ok"]["front"];
  for (const bool window_batch : {false, true}) {
    in::Batch batch;
    if (window_batch) address_notes(batch);
    const auto posted = in::POSTED.load();
    const auto since = next_event();
    auto down = key(0, true);
    ASSERT_TRUE(in::post_unchecked(batch, *down));
    EXPECT_EQ(ev::integer_field(*down, ev::field::SOURCE_USER_DATA), in::MARKER);
    EXPECT_EQ(in::POSTED.load(), posted + 1);
    const auto events = events_since(since);
    ASSERT_FALSE(events.empty());
    EXPECT_EQ(events[0]["route"], window_batch ? "pid" : "hid");
    EXPECT_EQ(events[0]["type"], 10);
    if (window_batch) {
      EXPECT_EQ(events[0]["pid"], notes_);
      EXPECT_EQ(ev::integer_field(*down, ev::field::TARGET_UNIX_PROCESS_ID), notes_);
      ASSERT_TRUE(down->authentication);
      EXPECT_EQ(down->authentication->pid, notes_);
      // The process took it as authenticated: nothing marks it dropped, and the person's front stays.
      EXPECT_FALSE(events[0].contains("action"));
      EXPECT_EQ(ask({{"op", "world"}})["ok"]["front"], front);
    }
  }
}

TEST_F(Post, KeyEventsFollowTheRoutedPidMouseEventsTheDeliveryPid) {
  in::Batch batch;
  address_notes(batch);
  const auto other = pid_of("com.apple.TextEdit");
  batch.key_window.routed_pid = other;
  auto since = next_event();
  auto down = key(0, true);
  auto mouse = ev::create_mouse(nullptr, ev::type::LEFT_MOUSE_DOWN, {10, 10}, ev::MouseButton::Left);
  ASSERT_TRUE(in::post_unchecked(batch, *down));
  ASSERT_TRUE(in::post_unchecked(batch, *mouse));
  EXPECT_EQ(ev::integer_field(*down, ev::field::TARGET_UNIX_PROCESS_ID), other);
  EXPECT_EQ(ev::integer_field(*mouse, ev::field::TARGET_UNIX_PROCESS_ID), notes_);
  EXPECT_FALSE(mouse->authentication) << "only key events carry the authentication message";
  const auto events = events_since(since);
  ASSERT_GE(events.size(), 2u);
  EXPECT_EQ(events[0]["pid"], other);
  EXPECT_EQ(events[1]["pid"], notes_);
}

TEST_F(Post, OnlyASystemHotkeyDownNotesWhenItWasPosted) {
  in::Batch batch;
  address_notes(batch);
  struct Case {
    std::uint16_t keycode;
    bool down;
    std::uint64_t flags;
    bool noted;
  };
  for (const auto& c : {Case{0, true, 0, false}, Case{49, false, ev::flag::COMMAND, false},
                        Case{49, true, ev::flag::COMMAND, true}}) {
    {
      std::lock_guard lock(in::HOTKEY_AT.mutex);
      in::HOTKEY_AT.value.reset();
    }
    clock_->advance(1s);
    auto event = key(c.keycode, c.down, c.flags);
    ASSERT_TRUE(in::post_unchecked(batch, *event));
    std::lock_guard lock(in::HOTKEY_AT.mutex);
    EXPECT_EQ(in::HOTKEY_AT.value, c.noted ? std::optional(platform::clock::now()) : std::nullopt) << c.keycode;
  }
}

TEST_F(Post, RefusalsSendNothing) {
  {
    in::Batch batch;
    address_notes(batch);
    lacking({"SLSEventAuthenticationMessage"});
    const auto since = next_event();
    auto down = key(0, true);
    const auto r = in::post(batch, *down);
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().code, error::Code::InjectionFailed);
    EXPECT_EQ(r.error().context, "The per-process authentication message could not be attached; the event was not sent");
    EXPECT_TRUE(events_since(since).empty());
    lacking({});
  }
  {
    in::Batch batch;  // a stop that came after the batch began
    address_notes(batch);
    in::stop();
    const auto since = next_event();
    auto down = key(0, true);
    const auto r = in::post(batch, *down);
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().code, error::Code::Stopped);
    EXPECT_TRUE(events_since(since).empty());
    // A release still goes out after the stop.
    auto up = key(0, false);
    EXPECT_TRUE(in::post_unchecked(batch, *up));
  }
  {
    platform::faults::Scoped refuse("event_create_keyboard", platform::faults::Fault::fail(1));
    const auto r = in::key_event(false, 0, true, 0);
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().code, error::Code::InjectionFailed);
    EXPECT_EQ(r.error().context, "CoreGraphics refused to construct a key event");
  }
}

TEST_F(Post, KeyEventsCarryTheirTypeAndFlags) {
  const auto command = key(55, true, 0x100008, true);
  EXPECT_EQ(command->type, ev::type::FLAGS_CHANGED);
  EXPECT_EQ(command->flags, 0x100008u);
  EXPECT_EQ(command->source_state, ev::SourceState::HidSystem);
  const auto a = key(0, false, 0x100008);
  EXPECT_EQ(a->type, ev::type::KEY_UP);
  EXPECT_EQ(ev::integer_field(*a, ev::field::KEYBOARD_KEYCODE), 0);
}

TEST_F(Post, KeysThatMayMoveTheFocusAskForAKeyWindowRecheck) {
  struct Case {
    const char* what;
    std::uint16_t keycode;
    std::uint64_t flags;
    bool modifier;
    bool recheck;
  };
  const Case cases[] = {
      {"a", 0, 0, false, false},           {"shift-a", 0, 0x20002, false, false},
      {"return", 36, 0, false, true},      {"tab", 48, 0, false, true},
      {"escape", 53, 0, false, true},      {"keypad enter", 76, 0, false, true},
      {"command-a", 0, 0x100008, false, true}, {"option-a", 0, 0x80020, false, true},
      {"control-a", 0, 0x40001, false, true},  {"command itself", 55, 0x100008, true, false},
  };
  for (const auto& c : cases) {
    in::Batch batch;
    address_notes(batch);
    auto event = key(c.keycode, true, c.flags, c.modifier);
    ASSERT_TRUE(in::post_key(batch, *event)) << c.what;
    EXPECT_EQ(batch.step_key_events, 1u) << c.what;
    EXPECT_EQ(batch.step_keys, c.modifier ? 0u : 1u) << c.what;
    EXPECT_EQ(batch.key_window.recheck, c.recheck) << c.what;
    EXPECT_EQ(batch.last_key_time, platform::clock::now()) << c.what;
  }
}

}  // namespace
