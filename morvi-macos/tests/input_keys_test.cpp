// A batch's keyboard on the simulated desktop, on the manual clock: key spacing and flags, keys
// already held, lifting what is not held, automatic repetition, and a stale target.
#include "macos/input/keys.h"

#include <gtest/gtest.h>

#include <chrono>
#include <cstdint>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "macos/input/key_steps.h"
#include "macos/input/post.h"
#include "macos/input/records.h"
#include "macos/input/runner.h"
#include "platform/clock.h"
#include "platform/faults.h"
#include "platform/sim_control.h"
#include "platform/world.h"
#include "support/ticker.h"
#include "support/window_batch.h"

namespace {

namespace in = macos::input;
namespace world = platform::world;
using nlohmann::json;
using namespace std::chrono_literals;
using namespace testing_support;

constexpr actions::Key COMMAND{55, 0x100008};
constexpr actions::Key SHIFT{56, 0x20002};
constexpr actions::Key A{0, 0};

// (type, key code, flags) of the key events since `since`.
struct Seen {
  int type;
  int key_code;
  std::uint64_t flags;
  friend bool operator==(const Seen&, const Seen&) = default;
};
std::vector<Seen> keys_since(std::uint64_t since) {
  std::vector<Seen> out;
  const auto answer = ask({{"op", "events"}, {"since", since}});
  for (const auto& e : answer["ok"]["events"]) {
    if (!e.contains("key_code")) continue;
    out.push_back({e["type"].get<int>(), e["key_code"].get<int>(), e.value("flags", std::uint64_t{0})});
  }
  return out;
}

class Keys : public NotesBatch {};

TEST_F(Keys, ChordsAreSpacedAndCarryTheHeldFlags) {
  testing_support::Ticker ticker(clock_, 1ms);
  in::Batch batch;
  address_notes(batch);
  const auto since = next_event();
  const auto start = platform::clock::now();
  auto pressed = in::press(batch, {COMMAND, A});
  ASSERT_TRUE(pressed) << pressed.error().context;
  EXPECT_EQ(*pressed, (std::vector<actions::Key>{COMMAND, A}));
  EXPECT_EQ(platform::clock::now() - start, 8ms) << "A goes down 8 ms after Command";
  EXPECT_TRUE(batch.key_window.recheck) << "a Command shortcut may move the focus";
  // Pressing a held key again presses nothing and returns nothing.
  auto again = in::press(batch, {COMMAND});
  ASSERT_TRUE(again);
  EXPECT_TRUE(again->empty());
  ASSERT_TRUE(in::lift(batch, *pressed));
  EXPECT_EQ(platform::clock::now() - start, 16ms) << "A up at once, Command up 8 ms later";
  EXPECT_TRUE(batch.held.empty());
  EXPECT_FALSE(batch.repeat_candidate);
  EXPECT_EQ(keys_since(since), (std::vector<Seen>{{12, 55, 0x100008}, {10, 0, 0x100008}, {11, 0, 0x100008}, {12, 55, 0}}));
  EXPECT_EQ(batch.step_keys, 1u);
  EXPECT_EQ(batch.step_key_events, 2u);

  // Lifting a key that is not held sends nothing.
  const auto quiet = next_event();
  ASSERT_TRUE(in::lift(batch, {SHIFT, A}));
  EXPECT_TRUE(keys_since(quiet).empty());
}

TEST_F(Keys, AHeldKeyRepeatsAtThePersonsRatesWhileTheBatchPauses) {
  testing_support::Ticker ticker(clock_, 1ms);
  struct Case {
    const char* what;
    bool mouse_held;
    std::size_t downs;
  };
  // Pressed at 0 ms: repeats at 50, 73 and 96 ms within a 100 ms pause.
  for (const auto& c : {Case{"key alone", false, 4}, Case{"a mouse button held too", true, 1}}) {
    in::Batch batch;
    address_notes(batch, {50ms, 23ms});
    if (c.mouse_held) batch.held.push_back(in::Held{in::Held::Kind::Button, actions::Button::Left, {}});
    const auto since = next_event();
    ASSERT_TRUE(in::press(batch, {A})) << c.what;
    ASSERT_TRUE(in::pause_for(batch, 100ms)) << c.what;
    const auto seen = keys_since(since);
    EXPECT_EQ(seen.size(), c.downs) << c.what;
    for (const auto& s : seen) EXPECT_EQ(s, (Seen{10, 0, 0})) << c.what;
    ASSERT_TRUE(in::lift(batch, {A}));
  }
}

TEST_F(Keys, AKeyStepRepeatsItsChordAndLeavesKeysHeldByEarlierSteps) {
  testing_support::Ticker ticker(clock_, 1ms);
  in::Batch batch;
  address_notes(batch);
  ASSERT_TRUE(in::key_down_step(batch, {{SHIFT}}));
  const auto since = next_event();
  const auto start = platform::clock::now();
  // Shift stays down: only Command and A go down and up, twice, each with Shift's flag too.
  ASSERT_TRUE(in::key_step(batch, {{SHIFT, COMMAND, A}, 30, 2, 40}));
  // 8 ms after Shift: Command, 8 ms, A, hold 30 ms, A up, 8 ms, Command up, 40 ms; then the same
  // again (the 40 ms already spaced it from the Command up).
  EXPECT_EQ(platform::clock::now() - start, 8ms + 2 * (8ms + 30ms + 8ms) + 40ms);
  const std::vector<Seen> once = {{12, 55, 0x12000a}, {10, 0, 0x12000a}, {11, 0, 0x12000a}, {12, 55, 0x20002}};
  auto twice = once;
  twice.insert(twice.end(), once.begin(), once.end());
  EXPECT_EQ(keys_since(since), twice);
  ASSERT_EQ(batch.held.size(), 1u);
  ASSERT_TRUE(in::key_up_step(batch, {{SHIFT, A}}));
  EXPECT_TRUE(batch.held.empty());
}

TEST_F(Keys, AMovedWindowStopsTheKeysBeforeAnyGoesOut) {
  in::Batch batch;
  address_notes(batch);
  world::change([](world::World& w) {
    for (auto& win : w.windows)
      if (win.title == "Notes") win.bounds.x += 40;
  });
  const auto since = next_event();
  const auto r = in::tap(batch, 0);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().code, error::Code::StaleTarget);
  EXPECT_TRUE(keys_since(since).empty());
  EXPECT_TRUE(batch.held.empty());
}

TEST_F(Keys, AStopEndsAPauseAndKeepsThePressedKeysHeld) {
  in::Batch batch;
  address_notes(batch);
  ASSERT_TRUE(in::press(batch, {SHIFT}));
  in::stop();
  const auto r = in::pause_for(batch, 1s);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().code, error::Code::Stopped);
  ASSERT_EQ(batch.held.size(), 1u);
  EXPECT_EQ(batch.held[0].key, SHIFT);
}

// A key-up that cannot be built leaves its key held, so a later lift or the end-of-batch release
// still sends it; a key dropped from the list here would stay down in the application.
TEST_F(Keys, AKeyUpThatCannotBeBuiltLeavesTheKeyHeld) {
  testing_support::Ticker ticker(clock_, 1ms);
  in::Batch batch;
  address_notes(batch);
  ASSERT_TRUE(in::press(batch, {SHIFT, A}));
  const auto since = next_event();
  {
    platform::faults::Scoped refused("event_create_keyboard", platform::faults::Fault::fail(-1).times(1));
    const auto r = in::lift(batch, {SHIFT, A});
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().code, error::Code::InjectionFailed);
  }
  EXPECT_TRUE(keys_since(since).empty());
  ASSERT_EQ(batch.held.size(), 2u);
  ASSERT_TRUE(in::lift(batch, {SHIFT, A}));
  EXPECT_TRUE(batch.held.empty());
  EXPECT_EQ(keys_since(since), (std::vector<Seen>{{11, 0, 0x20002}, {12, 56, 0}}));
}

}  // namespace
