// The input runner end to end on the default desktop: batches run through input::run with a test
// step dispatch while this (the main) thread serves the main run loop and the session tap.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <functional>
#include <string>
#include <utility>
#include <vector>

#include <nlohmann/json.hpp>

#include "actions/plan.h"
#include "macos/input/records.h"
#include "macos/input/runner.h"
#include "macos/presence/cursor.h"
#include "macos/skylight.h"
#include "platform/events.h"
#include "platform/world.h"
#include "support/window_batch.h"

namespace {

using namespace std::chrono_literals;
using nlohmann::json;
namespace input = macos::input;
namespace world = platform::world;
using actions::Plan;
using namespace testing_support;

Plan click(double x, double y, std::optional<std::uint64_t> node = std::nullopt) {
  return Plan{Plan::Click{actions::Spot{x, y, node}}};
}
Plan wait_ms(std::uint64_t ms) { return Plan{Plan::Wait{ms}}; }
Plan key(std::uint32_t repeat) { return Plan{Plan::Key{{actions::Key{0, 0}}, 30, repeat, 40}}; }
Plan set_value(std::uint64_t node) { return Plan{Plan::SetValue{node, json("x"), false}}; }

std::string code(const error::Error& e) { return std::string(error::wire_name(e.code)); }

void forget_touches() {
  std::lock_guard lock(input::SHARED.mutex);
  input::SHARED.value.touches.clear();
}

// The person acting on the desktop, on the HID route.
void person(const json& steps) { control(json{{"op", "person"}, {"do", steps}}); }

class Runner : public WindowBatches {
 protected:
  void SetUp() override {
    WindowBatches::SetUp();
    if (HasFatalFailure()) return;
    tick_by = 10ms;
    // Preflight is tested on its own; these batches name elements that no ledger holds.
    input::seams().preflight = [](input::Batch&, const std::vector<Plan>&) -> Result<void> { return {}; };
    input::seams().act = [this](input::Batch& batch, std::size_t i, const Plan& step) -> Result<void> {
      acted.push_back(i);
      if (on_act) return on_act(batch, i, step);
      return {};
    };
  }

  std::vector<std::size_t> acted;
  std::function<Result<void>(input::Batch&, std::size_t, const Plan&)> on_act;
};

TEST_F(Runner, StopMidBatchEndsItAndABatchMeanwhileIsBusy) {
  EXPECT_EQ(input::stop(), (json{{"inFlight", false}}));
  const auto safari = window("Start Page");
  on_act = [&](input::Batch&, std::size_t i, const Plan&) -> Result<void> {
    if (i == 1) {
      auto second = input::run(request(model::Surface::screen(), {click(1, 1)}));
      EXPECT_FALSE(second);
      if (!second) {
        EXPECT_EQ(error::to_string(second.error()), "Busy: A run_actions batch is already executing");
        EXPECT_FALSE(second.error().index);
        EXPECT_FALSE(second.error().record);
      }
      EXPECT_EQ(input::stop(), (json{{"inFlight", true}}));
    }
    return {};
  };
  auto ran = run(request(model::Surface::window(safari), {click(10, 10), click(20, 20), click(30, 30)}));
  ASSERT_FALSE(ran);
  EXPECT_EQ(error::to_string(ran.error()), "Stopped: Stop was acknowledged; no further input is injected");
  EXPECT_EQ(ran.error().index, 2u);
  ASSERT_TRUE(ran.error().record);
  EXPECT_EQ(ran.error().record->executed, 2u);
  EXPECT_EQ(ran.error().record->delivered, error::Delivered::Partial);
  EXPECT_EQ(acted, (std::vector<std::size_t>{0, 1}));
  EXPECT_EQ(input::stop(), (json{{"inFlight", false}}));
  EXPECT_FALSE(input::BATCH_RUNNING.load());
  EXPECT_EQ(input::TARGET_PID.load(), 0);
  EXPECT_FALSE(input::WATCHING.load());
}

// A batch is in flight from the moment it holds the batch lock, also while a launch watch holds
// the batch state through a whole guard check and the batch waits to publish its start.
TEST_F(Runner, AStopFindsTheBatchInFlightBeforeItPublishesItsStart) {
  std::promise<void> holding;
  std::atomic<bool> in_flight{false};
  std::thread launch_watch([&] {
    std::lock_guard state(input::BATCH_STATE);
    holding.set_value();
    // Real time: only a failure waits this out.
    const auto bound = std::chrono::steady_clock::now() + 10s;
    while (!in_flight && std::chrono::steady_clock::now() < bound) {
      in_flight = input::stop()["inFlight"].get<bool>();
      std::this_thread::sleep_for(1ms);
    }
  });
  holding.get_future().wait();
  auto ran = run(request(model::Surface::screen(), {click(1, 1)}));
  launch_watch.join();
  EXPECT_TRUE(in_flight);
  ASSERT_FALSE(ran);
  EXPECT_EQ(code(ran.error()), "stopped");
  EXPECT_TRUE(acted.empty());
  EXPECT_EQ(input::stop(), (json{{"inFlight", false}}));
}

TEST_F(Runner, AStopSinceDispatchFailsTheFirstStep) {
  auto r = request(model::Surface::screen(), {click(5, 5)});
  input::stop();
  auto ran = run(std::move(r));
  ASSERT_FALSE(ran);
  EXPECT_EQ(code(ran.error()), "stopped");
  EXPECT_EQ(ran.error().index, 0u);
  EXPECT_EQ(ran.error().record->executed, 0u);
  EXPECT_EQ(ran.error().record->delivered, error::Delivered::None);
  EXPECT_TRUE(acted.empty());
}

TEST_F(Runner, ARecentTouchOfTheWindowRefusesTheBatchBeforeAnythingIsSent) {
  const auto safari = window("Start Page");
  for (const auto& [age, refused] : {std::pair{1499ms, true}, std::pair{1500ms, false}}) {
    SCOPED_TRACE(age.count());
    acted.clear();
    {
      std::lock_guard lock(input::SHARED.mutex);
      input::insert_touch(input::SHARED.value, safari.window_id, platform::clock::now() - age);
    }
    const auto batches = input::BATCHES.load();
    tick = false;
    auto ran = run(request(model::Surface::window(safari), {wait_ms(0)}));
    EXPECT_EQ(input::BATCHES.load(), batches + 1);
    auto sent = macos::cursor::drain();
    if (!refused) {
      EXPECT_TRUE(ran);
      EXPECT_FALSE(sent.empty());
      continue;
    }
    ASSERT_FALSE(ran);
    EXPECT_EQ(error::to_string(ran.error()),
              fmt::format("Paused: The person used the driven window {} less than 1500 ms ago", safari.window_id));
    EXPECT_FALSE(ran.error().index);
    ASSERT_TRUE(ran.error().record);
    error::Record none;
    none.delivered = error::Delivered::None;
    EXPECT_EQ(*ran.error().record, none);
    EXPECT_TRUE(acted.empty());
    EXPECT_TRUE(sent.empty()) << "no cursor command before the refusal";
  }
}

TEST_F(Runner, AParkedWindowRefusesStepsAtAPointButNotAtElements) {
  auto safari = window("Start Page");
  world::change([&](world::World& w) { world::set_bounds(w, safari.window_id, {5000, 5000, 1100, 720}); });
  safari.bounds = {5000, 5000, 1100, 720};
  auto ran = run(request(model::Surface::window(safari), {set_value(1), click(10, 10)}));
  ASSERT_FALSE(ran);
  EXPECT_EQ(code(ran.error()), "no_window");
  EXPECT_TRUE(ran.error().context.starts_with(
      fmt::format("parked_offscreen: window {} of Safari has less than 5% of its area", safari.window_id)))
      << ran.error().context;
  EXPECT_FALSE(ran.error().index);
  EXPECT_TRUE(acted.empty());

  EXPECT_TRUE(run(request(model::Surface::window(safari), {set_value(1), click(10, 10, 4), wait_ms(0)})));
  EXPECT_EQ(acted, (std::vector<std::size_t>{0, 1, 2}));
}

TEST_F(Runner, ThePersonsInputPausesTheBatchWhereItConcernsIt) {
  const auto safari = window("Start Page");
  const auto notes = window("Notes");
  struct Case {
    const char* name;
    bool screen;
    json input;
    std::string error;  // empty: the batch goes on
  };
  const double inside_x = safari.bounds.x + 40, inside_y = safari.bounds.y + 700;
  const std::vector<Case> cases = {
      {"click in the driven window", false, json::array({{{"click", {inside_x, inside_y}}}}),
       fmt::format("Paused: The person used the driven window {} (event type 1)", safari.window_id)},
      {"click in another window", false,
       json::array({{{"click", {notes.bounds.x + notes.bounds.width - 5, notes.bounds.y + 5}}}}), ""},
      {"move during a screen batch", true, json::array({{{"move", {700, 10}}}}),
       "Paused: The person used the mouse or keyboard during a screen batch (event type 5)"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    acted.clear();
    forget_touches();
    on_act = [&](input::Batch&, std::size_t i, const Plan&) -> Result<void> {
      if (i == 0) person(c.input);
      return {};
    };
    auto surface = c.screen ? model::Surface::screen() : model::Surface::window(safari);
    auto ran = run(request(surface, {click(10, 10), wait_ms(0)}));
    if (c.error.empty()) {
      EXPECT_TRUE(ran) << error::to_string(ran.error());
      continue;
    }
    ASSERT_FALSE(ran);
    EXPECT_EQ(error::to_string(ran.error()), c.error);
    EXPECT_EQ(ran.error().index, 1u);
    EXPECT_EQ(ran.error().record->executed, 1u);
    EXPECT_EQ(acted, (std::vector<std::size_t>{0}));
  }
}

TEST_F(Runner, ALockedSessionFailsTheNextStep) {
  on_act = [](input::Batch&, std::size_t, const Plan&) -> Result<void> {
    world::change([](world::World& w) { w.session.locked = true; });
    return {};
  };
  auto ran = run(request(model::Surface::window(window("Start Page")), {click(1, 1), click(2, 2)}));
  ASSERT_FALSE(ran);
  EXPECT_EQ(code(ran.error()), "locked");
  EXPECT_EQ(ran.error().index, 1u);
  EXPECT_EQ(ran.error().record->executed, 1u);
}

TEST_F(Runner, AButtonLetGoAtTheEndIsNamedInWindowOrDisplayPoints) {
  const auto safari = window("Start Page");
  struct Case {
    model::Surface surface;
    std::optional<input::Released> hand_back, release;
    std::string suffix;
  };
  const double ox = safari.bounds.x, oy = safari.bounds.y;
  const std::vector<Case> cases = {
      {model::Surface::window(safari), std::nullopt, input::Released{actions::Button::Left, {ox + 10.4, oy + 19.5}},
       "; the left button was released at [10, 20] in window points"},
      {model::Surface::screen(), input::Released{actions::Button::Right, {-2.5, 3}},
       input::Released{actions::Button::Left, {0, 0}}, "; the right button was released at [-3, 3] in display points"},
      {model::Surface::screen(), std::nullopt, std::nullopt, ""},
  };
  for (const auto& c : cases) {
    input::seams().hand_back = [&](input::Batch&, Result<void>&) { return c.hand_back; };
    input::seams().release = [&](input::Batch&) { return c.release; };
    on_act = [](input::Batch&, std::size_t, const Plan&) -> Result<void> {
      return fail(error::Code::InjectionFailed, "Posting failed");
    };
    auto ran = run(request(c.surface, {click(1, 1)}));
    ASSERT_FALSE(ran);
    EXPECT_EQ(ran.error().context, "Posting failed" + c.suffix);
    EXPECT_EQ(ran.error().index, 0u);
  }
}

TEST_F(Runner, AKeyChordCutAfterItsKeyWentDownCountsAsExecutedOnlyAlone) {
  for (const std::uint32_t repeat : {1u, 2u}) {
    SCOPED_TRACE(repeat);
    on_act = [](input::Batch& batch, std::size_t i, const Plan&) -> Result<void> {
      if (i == 0) return {};
      batch.step_keys = 1;
      input::stop();
      return input::check_shared(batch.stop_generation);
    };
    auto ran = run(request(model::Surface::screen(), {click(1, 1), key(repeat)}));
    ASSERT_FALSE(ran);
    EXPECT_EQ(code(ran.error()), "stopped");
    EXPECT_EQ(ran.error().index, 1u);
    EXPECT_EQ(ran.error().record->executed, repeat == 1 ? 2u : 1u);
  }
}

TEST_F(Runner, TheHandedBackRecordIsAbsentDroppedOrKept) {
  const actions::Handled handled{4242, 77, true, actions::Point{3, 4}};
  struct Case {
    const char* name;
    std::optional<actions::Handled> in;
    std::vector<Plan> steps;
    std::optional<json> out;
  };
  const std::vector<Case> cases = {
      {"none came in", std::nullopt, {click(1, 1)}, std::nullopt},
      {"a screen click elsewhere drops it", handled, {click(1, 1)}, json(nullptr)},
      {"a wait keeps it", handled, {wait_ms(0)}, json::parse(R"({"keys": true, "pid": 4242, "pointer": {"x": 3, "y": 4}, "windowId": 77})")},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto r = request(model::Surface::screen(), c.steps);
    r.handled = c.in;
    auto ran = run(std::move(r));
    ASSERT_TRUE(ran) << error::to_string(ran.error());
    EXPECT_EQ(ran->handled, c.out);
  }
}

TEST_F(Runner, TheCursorFollowsTheBatch) {
  const auto safari = window("Start Page");
  auto r = request(model::Surface::window(safari), {click(10, 20), set_value(99), wait_ms(0)});
  r.labels = {std::string("Open"), std::nullopt};
  tick = false;
  ASSERT_TRUE(run(std::move(r)));
  std::vector<std::string> seen;
  for (auto& m : macos::cursor::drain()) {
    std::visit(
        [&](const auto& c) {
          using C = std::decay_t<decltype(c)>;
          if constexpr (std::is_same_v<C, macos::cursor::Track>) seen.push_back("track");
          if constexpr (std::is_same_v<C, macos::cursor::Label>) seen.push_back("label " + c.text.value_or("-"));
          if constexpr (std::is_same_v<C, macos::cursor::Point>) {
            EXPECT_EQ(c.anchor, macos::cursor::Anchor::Window);
            seen.push_back(fmt::format("point {} {}", c.x, c.y));
          }
          if constexpr (std::is_same_v<C, macos::cursor::Pulse>) seen.push_back("pulse");
          if constexpr (std::is_same_v<C, macos::cursor::Finish>) seen.push_back("finish");
        },
        m.command);
  }
  EXPECT_EQ(seen, (std::vector<std::string>{"track", "label Open", fmt::format("point {} {}", safari.bounds.x + 10, safari.bounds.y + 20),
                                            "label -", "pulse", "label -", "finish"}));
}

TEST_F(Runner, ATapThatCannotBeSwitchedOnEndsTheCursorsTrackAndSendsNothing) {
  serve_main = false;
  auto ran = run(request(model::Surface::window(window("Start Page")), {click(1, 1)}));
  ASSERT_FALSE(ran);
  EXPECT_EQ(error::to_string(ran.error()), "Timeout: Main-thread event tap control timed out");
  EXPECT_FALSE(ran.error().index);
  EXPECT_FALSE(ran.error().record);
  EXPECT_TRUE(acted.empty());
  EXPECT_EQ(input::TARGET_PID.load(), 0);
  std::vector<std::size_t> kinds;
  for (const auto& m : macos::cursor::drain()) kinds.push_back(m.command.index());
  EXPECT_EQ(kinds, (std::vector<std::size_t>{0, 5})) << "Track, then Finish";
}

TEST_F(Runner, OnlyAWindowBatchNotEndingInAWaitWaitsToSettle) {
  // A stop while the batch waits on the clock after its last step is seen only by a settle wait.
  const auto safari = window("Start Page");
  struct Case {
    const char* name;
    model::Surface surface;
    std::vector<Plan> steps;
    bool settles;
  };
  const std::vector<Case> cases = {
      {"window batch ending in a click", model::Surface::window(safari), {click(1, 1)}, true},
      {"window batch ending in a wait", model::Surface::window(safari), {click(1, 1), wait_ms(0)}, false},
      {"screen batch", model::Surface::screen(), {click(1, 1)}, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    std::atomic<bool> last_done = false;
    on_act = [&](input::Batch&, std::size_t i, const Plan&) -> Result<void> {
      if (i + 1 == c.steps.size()) last_done = true;
      return {};
    };
    on_wait = [&] {
      if (last_done.exchange(false)) input::stop();
    };
    auto ran = run(request(c.surface, c.steps));
    on_wait = nullptr;
    if (!c.settles) {
      EXPECT_TRUE(ran) << error::to_string(ran.error());
      continue;
    }
    ASSERT_FALSE(ran);
    EXPECT_EQ(code(ran.error()), "stopped");
    EXPECT_FALSE(ran.error().index);
    EXPECT_EQ(ran.error().record->executed, c.steps.size());
  }
}

// The settle watch's registrations are messages to the application: a hung one must not hold the
// batch (and its lock) for the platform's long time-out of each, and a stop meanwhile is seen.
TEST_F(Runner, SettingUpTheSettleWatchIsBoundedAndStoppable) {
  namespace clock = platform::clock;
  const auto safari = window("Start Page");
  const auto before = person_things();
  bool preflighted = false;
  input::seams().preflight = [&](input::Batch&, const std::vector<Plan>&) -> Result<void> {
    preflighted = true;
    return {};
  };
  {
    SCOPED_TRACE("hung");
    control({{"op", "app"}, {"bundle_id", "com.apple.Safari"}, {"accessibility", "hung"}});
    const auto start = clock::now();
    auto ran = run(request(model::Surface::window(safari), {click(1, 1)}));
    EXPECT_TRUE(ran) << error::to_string(ran.error());
    // One registration's 100 ms, then the rest given up: far from nine times the long default.
    EXPECT_LT(clock::now() - start, 1s);
    EXPECT_EQ(acted, (std::vector<std::size_t>{0}));
    EXPECT_EQ(person_things(), before);
  }
  {
    SCOPED_TRACE("stopped while slow");
    control({{"op", "app"}, {"bundle_id", "com.apple.Safari"}, {"accessibility", "slow"}, {"ms", 50}});
    acted.clear();
    preflighted = false;
    bool stopped = false;
    on_wait = [&] {
      if (!std::exchange(stopped, true)) input::stop();
    };
    const auto start = clock::now();
    auto ran = run(request(model::Surface::window(safari), {click(1, 1)}));
    on_wait = nullptr;
    ASSERT_FALSE(ran);
    EXPECT_EQ(code(ran.error()), "stopped");
    EXPECT_EQ(ran.error().index, 0u);
    EXPECT_EQ(ran.error().record->executed, 0u);
    EXPECT_EQ(ran.error().record->delivered, error::Delivered::None);
    EXPECT_TRUE(acted.empty());
    EXPECT_FALSE(preflighted) << "nothing of the batch ran after the stop";
    // The stop was seen after the registration under way, not after all nine.
    EXPECT_LT(clock::now() - start, 200ms);
    EXPECT_EQ(person_things(), before);
    EXPECT_FALSE(input::BATCH_RUNNING.load());
    EXPECT_FALSE(input::WATCHING.load());
  }
  control({{"op", "app"}, {"bundle_id", "com.apple.Safari"}, {"accessibility", "normal"}});
}

TEST_F(Runner, TheGuardUndoesWhatTheBatchCausedAndKeepsWhatThePersonChose) {
  const auto safari = window("Start Page");
  enum class Reaction { None, Activate, Panel };
  struct Case {
    const char* name;
    Reaction reaction;
    bool person_switches;
    std::vector<std::string> effects;
    const char* front_after;  // bundle identifier
    // Past the guard's 50 ms between looks at the windows, or the batch ends right after the click.
    std::chrono::milliseconds after_click = 60ms;
  };
  const std::string panel_note =
      "a window of Safari opened in front of the person's windows (a panel or sheet the action opened); it is still "
      "open, and TextEdit was brought back in front";
  const std::vector<Case> cases = {
      {"self-activating target", Reaction::Activate, false, {}, "com.apple.TextEdit"},
      {"panel over the person's window", Reaction::Panel, false, {panel_note}, "com.apple.TextEdit"},
      {"panel just before the batch ends", Reaction::Panel, false, {panel_note}, "com.apple.TextEdit", 0ms},
      {"the person's own switch", Reaction::None, true, {}, "com.apple.Notes"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const char* reaction = c.reaction == Reaction::Activate ? "activate" : c.reaction == Reaction::Panel ? "panel" : "none";
    control(json{{"op", "app"}, {"pid", safari.pid}, {"on_input", reaction}});
    const auto before = control(json{{"op", "world"}});
    on_act = [&](input::Batch&, std::size_t i, const Plan&) -> Result<void> {
      if (i != 0) return {};
      // A click posted to the background window on the process route, as delivery posts it; the
      // application answers it as it is set to.
      for (const auto type : {platform::events::type::LEFT_MOUSE_DOWN, platform::events::type::LEFT_MOUSE_UP}) {
        auto e = platform::events::create_mouse(nullptr, type, {safari.bounds.x + 30, safari.bounds.y + 30},
                                                platform::events::MouseButton::Left);
        e->fields[platform::events::field::SOURCE_USER_DATA] = input::MARKER;
        e->window_server_fields[platform::events::field::WINDOW_SERVER_WINDOW] = safari.window_id;
        EXPECT_TRUE(macos::skylight::post_to_pid(safari.pid, *e, false));
      }
      if (c.person_switches) person(json::array({{{"activate", "com.apple.Notes"}}}));
      platform::clock::sleep_for(c.after_click);
      return {};
    };
    auto ran = run(request(model::Surface::window(safari), {click(30, 30), wait_ms(0)}));
    ASSERT_TRUE(ran) << error::to_string(ran.error());
    EXPECT_EQ(ran->effects, c.effects);
    const auto after = control(json{{"op", "world"}});
    EXPECT_EQ(after["front"]["bundle_id"], c.front_after);
    EXPECT_EQ(after["pointer"], before["pointer"]);
    if (!c.person_switches) {
      EXPECT_EQ(after["key_window"], before["key_window"]);
    }
    EXPECT_EQ(after["held"], before["held"]);
  }
}

TEST_F(Runner, KeyRepeatSettingsAreTicksOf15MsWithinReason) {
  using Ms = std::chrono::duration<double, std::milli>;
  struct Case {
    json stored;  // null: no such setting
    double ms;
  };
  const std::vector<Case> cases = {
      {2, 30},         {6, 90},      {0.5, 7.5},    {666, 9990},        {667, 100},  {1e300, 100}, {nullptr, 100},
      {0, 100},        {-3, 100},    {"fast", 100}, {json(NAN), 100}, {json(INFINITY), 100},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.stored.dump());
    world::change([&](world::World& w) {
      w.preferences.erase("KeyRepeat");
      if (!c.stored.is_null()) w.preferences["KeyRepeat"] = c.stored;
    });
    EXPECT_DOUBLE_EQ(Ms(input::key_repeat_rates("KeyRepeat", 100)).count(), c.ms);
  }
}

}  // namespace
