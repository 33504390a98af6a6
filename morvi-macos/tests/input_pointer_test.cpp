// Pointer steps of a batch on a small simulated desktop, on the manual clock: what each step posts
// (seen by a session tap, with every field), what goes through accessibility instead, every refusal
// word for word before anything is sent, and that the person's pointer, front application and key
// window stay theirs in a window batch.
#include "macos/input/pointer_steps.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <functional>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "macos/ax/app_windows.h"
#include "macos/ax/observe.h"
#include "macos/input/dispatch.h"
#include "macos/input/lending.h"
#include "macos/input/pointer.h"
#include "macos/input/points.h"
#include "macos/input/records.h"
#include "macos/input/runner.h"
#include "macos/skylight.h"
#include "model/epochs.h"
#include "platform/events.h"
#include "platform/faults.h"
#include "platform/run_loop.h"
#include "platform/sim_control.h"
#include "platform/world.h"
#include "support/sim_scene.h"
#include "support/ticker.h"

namespace {

namespace in = macos::input;
namespace ev = platform::events;
namespace world = platform::world;
using actions::Plan;
using error::Code;
using nlohmann::json;
using namespace std::chrono_literals;

constexpr pid_t FORMS = 10'000'001;
constexpr std::uint32_t FORM = 1002;
constexpr std::uint32_t PALETTE = 1003;

// Forms is behind Front. Its Palette lies over the lower right of its Form; Front's own window
// covers the Form's upper part, which does not matter to events addressed to the Form.
constexpr const char* SCENE = R"({
  "displays": [{"id": 1, "bounds": [0, 0, 1440, 900], "main": true}],
  "applications": [
    {"name": "Front", "bundle_id": "com.example.front", "pid": 10000002},
    {"name": "Forms", "bundle_id": "com.example.forms", "pid": 10000001}],
  "windows": [
    {"owner": "com.example.front", "number": 1001, "title": "Front", "bounds": [0, 24, 700, 300]},
    {"owner": "com.example.forms", "number": 1003, "title": "Palette", "bounds": [500, 400, 300, 200]},
    {"owner": "com.example.forms", "number": 1002, "title": "Form", "bounds": [100, 80, 600, 500],
     "tree": {"children": [
       {"role": "AXButton", "title": "OK", "frame": [110, 90, 80, 20], "actions": ["AXPress"]},
       {"role": "AXGroup", "title": "Plain", "frame": [300, 200, 100, 50]},
       {"role": "AXButton", "title": "Far", "frame": [110, 900, 80, 20], "actions": ["AXScrollToVisible"]},
       {"role": "AXButton", "title": "Gone", "frame": [110, 1000, 80, 20], "actions": ["AXPress"]},
       {"role": "AXTextField", "title": "Name", "value": "old", "settable": ["AXValue", "AXFocused"],
        "frame": [110, 120, 200, 20]},
       {"role": "AXPopUpButton", "title": "Size", "value": "Small", "frame": [110, 240, 120, 20],
        "actions": ["AXShowMenu"]},
       {"role": "AXScrollArea", "title": "Files", "frame": [100, 300, 400, 100],
        "actions": ["AXScrollDownByPage", "AXScrollUpByPage"], "children": [
         {"role": "AXOutline", "frame": [100, 300, 400, 500],
          "actions": ["AXScrollDownByPage", "AXScrollUpByPage"], "children": [
           {"repeat": 20, "step": [0, 25], "element": {"role": "AXRow", "title": "Row {i}",
            "frame": [100, 300, 400, 25], "actions": ["AXScrollToVisible"]}}]}]}]}}],
  "front": "com.example.front"
})";

json ask(const json& request) { return json::parse(platform::sim::control::answer(request.dump())); }

// What the person sees as theirs: pointer, front application, key window, and what is held.
json person() {
  const auto w = ask({{"op", "world"}})["ok"];
  return {w["pointer"], w["front"], w["key_window"], w["held"]};
}

std::uint64_t next_event() { return ask({{"op", "events"}, {"since", 0}})["ok"]["next"].get<std::uint64_t>(); }
json log_since(std::uint64_t since) { return ask({{"op", "events"}, {"since", since}})["ok"]["events"]; }

constexpr std::uint64_t POINTER_MASK =
    ev::mask_bit(1) | ev::mask_bit(2) | ev::mask_bit(3) | ev::mask_bit(4) | ev::mask_bit(5) | ev::mask_bit(6) |
    ev::mask_bit(7) | ev::mask_bit(22) | ev::mask_bit(25) | ev::mask_bit(26) | ev::mask_bit(27);

// A session tap on the main run loop that keeps every pointer event it sees, whole.
struct Recorder {
  std::shared_ptr<std::vector<ev::Event>> seen = std::make_shared<std::vector<ev::Event>>();
  std::shared_ptr<ev::Tap> tap;
  Recorder() {
    auto list = seen;
    tap = ev::create_listen_only_session_tap(POINTER_MASK, [list](ev::EventType, const ev::Event& e) { list->push_back(e); });
    tap->enable(true);
    platform::RunLoop::main()->add_source(tap->source(), platform::DEFAULT_MODE);
  }
  ~Recorder() { tap->source()->invalidate(); }
  const std::vector<ev::Event>& events() const {
    platform::RunLoop::main()->run_in_mode(platform::DEFAULT_MODE, 0, false);
    return *seen;
  }
  std::vector<ev::EventType> types() const {
    std::vector<ev::EventType> out;
    for (const auto& e : events()) out.push_back(e.type);
    return out;
  }
};

std::int64_t field(const ev::Event& e, ev::Field f) { return ev::integer_field(e, f); }

class Pointer : public testing_support::SimScene {
 protected:
  void SetUp() override {
    open_scene(SCENE, "input-pointer");
    // The Form is the window Forms has in focus, though its Palette lies above it.
    ASSERT_TRUE(macos::ax::make_main(FORMS, FORM));
    world::change([](world::World& w) {
      const auto palette = std::ranges::find_if(w.windows, [](const auto& win) { return win.number == PALETTE; });
      const auto form = std::ranges::find_if(w.windows, [](const auto& win) { return win.number == FORM; });
      if (palette > form) std::iter_swap(palette, form);
    });
    in::lend_seams() = in::default_lend_seams();
    before_ = person();
  }
  void TearDown() override {
    in::lend_seams() = in::default_lend_seams();
    observed_.reset();
    platform::faults::reset();
    close_scene();
  }

  model::Target target_of(std::uint32_t number) {
    return world::read([&](const world::World& w) {
      const auto* win = world::find_window(w, number);
      const auto* p = world::find_process(w, win->owner);
      return model::Target{win->owner, p->started_ms, win->number,
                           {win->bounds.x, win->bounds.y, win->bounds.width, win->bounds.height}};
    });
  }

  // A window batch on `number` as the runner starts one, with the observation's ledger.
  void window_batch(in::Batch& batch, std::uint32_t number = FORM) {
    const auto target = target_of(number);
    batch.surface = model::Surface::window(target);
    batch.frame = target.bounds;
    batch.guard.put(in::GuardRecord{in::Guard::make(target.pid, target.window_id, std::nullopt), target.pid, target.window_id});
    start(batch);
  }
  void screen_batch(in::Batch& batch) {
    batch.surface = model::Surface::screen();
    batch.frame = {0, 0, 1440, 900};
    start(batch);
  }
  void start(in::Batch& batch) {
    auto observed = macos::ax::observe(batch.surface, std::make_shared<model::Epochs>(),
                                       macos::ax::Scope{macos::ax::Scope::Whole{}});
    ASSERT_TRUE(observed) << observed.error().context;
    observed_ = std::make_unique<macos::ax::Observed>(std::move(*observed));
    batch.elements = observed_->elements;
    batch.stop_generation = in::STOPS.load();
    const auto at = ev::pointer_location();
    batch.pointer = {at.x, at.y};
    in::POSTED.store(0);
  }
  // The node labelled `label` in the batch's observation.
  std::uint64_t node(const std::string& label) const {
    for (const auto& n : observed_->tree.nodes)
      if (n.label == label) return n.id;
    ADD_FAILURE() << "no node " << label;
    return 0;
  }
  // The person's things are as they were, and nothing stays held once the batch let go.
  void person_unchanged(in::Batch& batch) {
    in::release(batch);
    EXPECT_EQ(person(), before_);
  }

  // What a step answered when a stop came during Forms's `n`th read (writes not counted): whether
  // the stop came at all, at which message, and the event log's mark at that moment.
  struct StoppedAt {
    Result<void> acted;
    bool stopped = false;
    std::string at;
    std::uint64_t since = 0;
  };
  // Runs the step `make` gives in a fresh window batch on the Form, a stop sent during Forms's `n`th
  // read; the person's things are checked after it.
  StoppedAt act_stopped_at_read(int n, const std::function<Plan()>& make) {
    testing_support::Ticker ticker(clock_, 1ms);
    in::Batch batch;
    window_batch(batch);
    const auto step = make();
    StoppedAt out;
    int reads = 0;
    platform::sim::ax::set_message_hook([&](const platform::sim::ax::Message& m) {
      const bool write = m.call == "set_attribute_value" || m.call == "perform_action";
      if (m.pid != FORMS || out.stopped || write || ++reads != n) return;
      out.stopped = true;
      out.at = fmt::format("{} {}", m.call, m.name);
      in::stop();
      out.since = next_event();
    });
    out.acted = in::act(batch, step);
    platform::sim::ax::set_message_hook({});
    person_unchanged(batch);
    return out;
  }

  std::unique_ptr<macos::ax::Observed> observed_;
  json before_;
};

TEST_F(Pointer, ATripleClickGoesToTheBackgroundWindowWithClickStatesAndItsPacing) {
  testing_support::Ticker ticker(clock_, 1ms);
  Recorder tap;
  in::Batch batch;
  window_batch(batch);
  const auto since = next_event();
  const auto start = platform::clock::now();
  ASSERT_TRUE(in::click_step(batch, {{150, 40, std::nullopt}, actions::Button::Left, 3, 0}));
  EXPECT_EQ(platform::clock::now() - start, 90ms) << "30 ms between each down and its up, none between clicks";

  const auto log = log_since(since);
  ASSERT_FALSE(log.empty());
  EXPECT_EQ(log[0]["action"], "focus") << "the focus record goes before the first pointer event";
  for (std::size_t i = 1; i < log.size(); ++i) {
    EXPECT_EQ(log[i]["route"], "pid");
    EXPECT_EQ(log[i]["window"], FORM);
  }
  // The motion, the primer pair, then down/up three times.
  const std::vector<ev::EventType> types = {5, 1, 2, 1, 2, 1, 2, 1, 2};
  EXPECT_EQ(tap.types(), types);
  const std::vector<std::int64_t> states = {0, 0, 0, 1, 1, 2, 2, 3, 3};
  const auto& seen = tap.events();
  ASSERT_EQ(seen.size(), states.size());
  for (std::size_t i = 0; i < seen.size(); ++i) {
    EXPECT_EQ(field(seen[i], ev::field::MOUSE_CLICK_STATE), states[i]) << i;
    EXPECT_EQ(field(seen[i], ev::field::WINDOW_UNDER_POINTER), FORM) << i;
    EXPECT_EQ(field(seen[i], ev::field::WINDOW_UNDER_POINTER_THAT_CAN_HANDLE), FORM) << i;
    EXPECT_EQ(seen[i].window_server_fields.at(ev::field::WINDOW_SERVER_WINDOW), FORM) << i;
    EXPECT_EQ(field(seen[i], ev::field::SOURCE_USER_DATA), in::MARKER) << i;
  }
  EXPECT_EQ(seen[1].window_location, (ev::Point{-10000, -10000})) << "the primer lies outside everything";
  EXPECT_EQ(seen.back().window_location, (ev::Point{150, 40}));
  EXPECT_EQ(seen.back().location, (ev::Point{250, 120}));
  EXPECT_TRUE(batch.held.empty());
  EXPECT_TRUE(batch.pointer_placed);
  person_unchanged(batch);
}

TEST_F(Pointer, ANodeClickGoesThroughAccessibilityUntilTheBatchPostedAnEvent) {
  Recorder tap;
  in::Batch batch;
  window_batch(batch);
  const auto ok = node("OK");
  auto since = next_event();
  ASSERT_TRUE(in::click_step(batch, {{5, 5, ok}, actions::Button::Left, 1, 0}));
  EXPECT_EQ(in::POSTED.load(), 0u);
  EXPECT_TRUE(tap.types().empty());
  const auto log = log_since(since);
  ASSERT_EQ(log.size(), 1u);
  EXPECT_EQ(log[0]["action"], "AXPress");

  // Once an event went out, the step's own x and y are used.
  testing_support::Ticker ticker(clock_, 1ms);
  ASSERT_TRUE(in::move_step(batch, {{20, 20, std::nullopt}}));
  ASSERT_TRUE(in::click_step(batch, {{5, 6, ok}, actions::Button::Left, 1, 0}));
  EXPECT_EQ(tap.types(), (std::vector<ev::EventType>{5, 5, 1, 2, 1, 2}));
  EXPECT_EQ(tap.events().back().window_location, (ev::Point{5, 6}));
  person_unchanged(batch);
}

Plan click_at(double x, double y, std::optional<std::uint64_t> node = std::nullopt, std::int64_t count = 1) {
  return Plan{Plan::Click{{x, y, node}, actions::Button::Left, count, 0}};
}

TEST_F(Pointer, EveryRefusalComesBeforeAnythingIsSent) {
  testing_support::Ticker ticker(clock_, 1ms);
  struct Case {
    const char* what;
    std::uint32_t window;  // 0: the screen
    std::function<void(in::Batch&)> prepare;
    std::function<Plan()> step;
    Code code;
    std::string message;
  };
  const auto nothing = [](in::Batch&) {};
  const std::vector<Case> cases = {
      {"no ledger", FORM, [](in::Batch& b) { b.elements.reset(); },
       [] { return Plan{Plan::PerformAction{1, "AXPress"}}; }, Code::StaleRef,
       "The current observation has no element ledger"},
      {"node not retained", FORM, nothing, [] { return Plan{Plan::PerformAction{99999, "AXPress"}}; }, Code::StaleRef,
       "Element is not retained in the current observation: 99999"},
      {"outside, no scrolling", FORM, nothing,
       [&] { return Plan{Plan::Drag{{0, 0, node("Gone")}, {10, 10, std::nullopt}, {}, actions::Button::Left, 150}}; },
       Code::BadTarget, "The element is outside the window; scroll it into view first"},
      {"scrolled but still outside", FORM, nothing, [&] { return click_at(0, 0, node("Far"), 2); }, Code::BadTarget,
       "Accessibility scrolled toward the element but it is not in the window yet; take an observation and retry"},
      {"outside, cannot scroll", FORM, nothing, [&] { return click_at(0, 0, node("Gone"), 2); }, Code::BadTarget,
       "The element is outside the window and accessibility cannot scroll it into view; scroll it into view first"},
      {"point outside the window", FORM, nothing, [] { return click_at(2000, 10.4); }, Code::BadTarget,
       "Point [2000, 10] is outside the 600x500 window"},
      {"point far outside the window", FORM, nothing, [] { return click_at(1e300, -0.4); }, Code::BadTarget,
       "Point [1e+300, 0] is outside the 600x500 window"},
      {"point outside the display", 0, nothing, [] { return click_at(-0.6, 10); }, Code::BadTarget,
       "Point [-1, 10] is outside the 1440x900 main display; a window on another display is reached through its "
       "application handle"},
      {"bare point after a scroll", FORM, [](in::Batch& b) { b.scrolled = 7; }, [] { return click_at(10, 10); },
       Code::StaleTarget,
       "The window scrolled to reveal element 7, so points read before it are stale; take a new observation and send "
       "this action in a new batch"},
      {"drag via points after a scroll", 0, [](in::Batch& b) { b.scrolled = 7; },
       [&] {
         return Plan{Plan::Drag{{0, 0, node("OK")}, {0, 0, node("Plain")}, {{150, 100}}, actions::Button::Left, 150}};
       },
       Code::StaleTarget,
       "The display scrolled to reveal element 7, so points read before it are stale; take a new observation and send "
       "this action in a new batch"},
      {"covered by the application's own window", FORM, nothing, [] { return click_at(450, 350); }, Code::BadTarget,
       "occluded: [450, 350] of window 1002 is under window 1003 \"Palette\" of the same application, which takes a "
       "pointer event at that point, so it could reach that window instead; nothing was sent. Accessibility reaches a "
       "covered window: click an element that lists press, write a field with setValue, or ask the person to bring "
       "window 1002 forward"},
      {"not the application's focused window", PALETTE, nothing, [] { return click_at(10, 10); }, Code::BadTarget,
       "window 1003 is not the window Forms has in focus (window 1002), and a pointer press would move Forms's focus to "
       "it, taking the person's window from them; nothing was sent. Click an element by index, which presses it "
       "through accessibility, or use setValue or scroll"},
      {"focus record not taken", FORM,
       [](in::Batch&) { platform::faults::set("SLPSPostEventRecordTo", platform::faults::Fault::fail(-1)); },
       [] { return click_at(10, 10); }, Code::NoWindow,
       "The activation record could not be delivered to window 1002; nothing was sent"},
      {"press without a position", FORM, nothing, [] { return Plan{Plan::MouseDown{actions::Button::Left}}; },
       Code::UnsupportedInBackground,
       "The press has no position in the handle's window, because the earlier action ran through accessibility "
       "without moving the pointer; move(point) before mouseDown"},
      {"pop-up with submit", FORM, nothing, [&] { return Plan{Plan::SetValue{node("Size"), "Large", true}}; },
       Code::Unsupported, "submit presses Return in a text field; a pop-up button takes its option from setValue alone"},
      {"pop-up with a number", FORM, nothing, [&] { return Plan{Plan::SetValue{node("Size"), 2, false}}; },
       Code::Unsupported, "setValue on a pop-up button takes the title of one of its options as a string"},
      {"mouse event not made", FORM,
       [](in::Batch&) { platform::faults::set("event_create_mouse", platform::faults::Fault::fail(-1)); },
       [] { return click_at(10, 10); }, Code::InjectionFailed, "CoreGraphics refused to construct a mouse event"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    in::Batch batch;
    if (c.window == 0) {
      screen_batch(batch);
    } else {
      window_batch(batch, c.window);
    }
    c.prepare(batch);
    const auto since = next_event();
    auto refused = in::act(batch, c.step());
    platform::faults::reset();
    ASSERT_FALSE(refused);
    EXPECT_EQ(refused.error().code, c.code);
    EXPECT_EQ(refused.error().context, c.message);
    EXPECT_EQ(in::POSTED.load(), 0u);
    for (const auto& e : log_since(since)) EXPECT_FALSE(e.contains("type")) << e.dump();
    EXPECT_TRUE(batch.held.empty());
    person_unchanged(batch);
  }
}

TEST_F(Pointer, WheelEventsComeInChunksOfThreeLinesAndANodeCountsPages) {
  testing_support::Ticker ticker(clock_, 1ms);
  struct Case {
    const char* what;
    std::optional<std::string> node;
    actions::Direction direction;
    double amount;
    std::vector<std::int64_t> axis1, axis2;
  };
  const std::vector<Case> cases = {
      {"seven lines down", std::nullopt, actions::Direction::Down, 7, {-3, -3, -1}, {0, 0, 0}},
      {"less than a line", std::nullopt, actions::Direction::Right, 0.4, {0}, {-1}},
      {"a node accessibility cannot scroll", "Plain", actions::Direction::Up, 1, {3, 3, 3, 1}, {0, 0, 0, 0}},
      {"a node in a scroll area", "Row 1", actions::Direction::Down, 1, {}, {}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    Recorder tap;
    in::Batch batch;
    window_batch(batch);
    const auto start = platform::clock::now();
    const Plan::Scroll step{{20, 30, c.node ? std::optional(node(*c.node)) : std::nullopt}, c.direction, c.amount};
    ASSERT_TRUE(in::scroll_step(batch, step));
    std::vector<std::int64_t> axis1, axis2;
    for (const auto& e : tap.events()) {
      if (e.type != ev::type::SCROLL_WHEEL) continue;
      axis1.push_back(field(e, ev::field::SCROLL_DELTA_AXIS_1));
      axis2.push_back(field(e, ev::field::SCROLL_DELTA_AXIS_2));
      EXPECT_EQ(field(e, ev::field::WINDOW_UNDER_POINTER), FORM);
      EXPECT_TRUE(e.window_location.has_value());
    }
    EXPECT_EQ(axis1, c.axis1);
    EXPECT_EQ(axis2, c.axis2);
    if (!c.axis1.empty()) {
      EXPECT_EQ(platform::clock::now() - start, 8ms * static_cast<int>(c.axis1.size() - 1)) << "8 ms between chunks";
    } else {
      EXPECT_EQ(in::POSTED.load(), 0u);
    }
    person_unchanged(batch);
  }
}

TEST_F(Pointer, ADragMovesAtSixtyEventsASecondWithAtLeastTwoASegment) {
  testing_support::Ticker ticker(clock_, 1ms);
  struct Case {
    const char* what;
    std::vector<actions::Point> via;
    std::size_t dragged;
  };
  for (const auto& c : {Case{"one segment of 150 ms", {}, 9}, Case{"a very short segment first", {{201, 200}}, 2 + 9}}) {
    SCOPED_TRACE(c.what);
    Recorder tap;
    in::Batch batch;
    screen_batch(batch);
    ASSERT_TRUE(in::drag_step(batch, {{200, 200, std::nullopt}, {400, 200, std::nullopt}, c.via, actions::Button::Left, 150}));
    std::vector<ev::EventType> types = {5, 1};
    types.insert(types.end(), c.dragged, 6);
    types.push_back(2);
    EXPECT_EQ(tap.types(), types);
    EXPECT_EQ(tap.events()[types.size() - 2].location, (ev::Point{400, 200})) << "the last motion reaches the end";
    EXPECT_EQ(tap.events().back().location, (ev::Point{400, 200}));
    EXPECT_TRUE(batch.held.empty());
  }
}

TEST_F(Pointer, PressAndReleaseSendNothingTwiceAndAMovedPressWaitsForTheLend) {
  testing_support::Ticker ticker(clock_, 1ms);
  {
    SCOPED_TRACE("screen batch");
    Recorder tap;
    in::Batch batch;
    screen_batch(batch);
    ASSERT_TRUE(in::act(batch, Plan{Plan::Move{{210, 200, std::nullopt}}}));
    for (int i = 0; i < 2; ++i) ASSERT_TRUE(in::act(batch, Plan{Plan::MouseDown{actions::Button::Left}}));
    for (int i = 0; i < 2; ++i) ASSERT_TRUE(in::act(batch, Plan{Plan::MouseUp{actions::Button::Left}}));
    EXPECT_EQ(tap.types(), (std::vector<ev::EventType>{5, 1, 2}));
    EXPECT_TRUE(batch.held.empty());
  }
  {
    SCOPED_TRACE("window batch");
    // A lend that only takes the guard record out and puts it back, as the real one does, with every
    // point exposed.
    std::optional<in::GuardRecord> kept;
    std::vector<std::optional<Code>> given_back;
    in::lend_seams().lend_window = [&](in::Batch& b, const std::vector<actions::Point>&) -> Result<void> {
      kept = b.guard.take();
      b.lent.emplace();
      b.lent->pid = FORMS;
      b.lent->window = FORM;
      return {};
    };
    in::lend_seams().exposed_lent = [](in::Batch&, const std::vector<actions::Point>&, Code) -> Result<void> {
      return {};
    };
    in::lend_seams().give_back_lent = [&](in::Batch& b, std::optional<Code> code) {
      given_back.push_back(code);
      b.lent.reset();
      kept->window_addressed = false;
      kept->window_primed = false;
      b.guard.put(std::move(*kept));
    };
    Recorder tap;
    in::Batch batch;
    window_batch(batch);
    batch.next_is_press = true;
    ASSERT_TRUE(in::act(batch, Plan{Plan::Move{{20, 30, std::nullopt}}}));
    EXPECT_EQ(in::POSTED.load(), 0u) << "a move before a press only places the pointer";
    EXPECT_EQ(batch.pointer, (actions::Point{120, 110}));
    ASSERT_TRUE(in::act(batch, Plan{Plan::MouseDown{actions::Button::Left}}));
    ASSERT_TRUE(batch.lent);
    EXPECT_EQ(batch.lent->press_point, (actions::Point{120, 110}));
    ASSERT_TRUE(in::act(batch, Plan{Plan::MouseUp{actions::Button::Left}}));
    EXPECT_EQ(given_back, (std::vector<std::optional<Code>>{std::nullopt}));
    EXPECT_FALSE(batch.lent);
    EXPECT_TRUE(batch.guard.has());
    // The lent press goes into the global stream, with no window fields.
    const auto& seen = tap.events();
    ASSERT_EQ(tap.types(), (std::vector<ev::EventType>{5, 1, 2}));
    for (const auto& e : seen) {
      EXPECT_EQ(e.location, (ev::Point{120, 110}));
      EXPECT_EQ(field(e, ev::field::WINDOW_UNDER_POINTER), 0);
      EXPECT_FALSE(e.window_location);
    }
  }
}

TEST_F(Pointer, MoveByStopsAtTheDisplaysEdgeAndOnlyCarriesDeltasWhileTheCursorIsHidden) {
  testing_support::Ticker ticker(clock_, 1ms);
  Recorder tap;
  in::Batch batch;
  screen_batch(batch);
  ASSERT_EQ(ev::warp_pointer({1430, 500}), 0);
  ASSERT_TRUE(in::act(batch, Plan{Plan::MoveBy{50, -10.5}}));
  platform::sim::events::set_cursor_visible(false);
  const auto start = platform::clock::now();
  ASSERT_TRUE(in::act(batch, Plan{Plan::MoveBy{5, 5}}));
  EXPECT_GE(platform::clock::now() - start, 60ms) << "the cursor is waited for 60 ms";
  platform::sim::events::set_cursor_visible(true);

  struct Seen {
    ev::Point at;
    std::int64_t dx, dy;
    bool operator==(const Seen&) const = default;
  };
  std::vector<Seen> seen;
  for (const auto& e : tap.events())
    seen.push_back({e.location, field(e, ev::field::MOUSE_DELTA_X), field(e, ev::field::MOUSE_DELTA_Y)});
  EXPECT_EQ(seen, (std::vector<Seen>{{{1439, 489.5}, 50, -11}, {{1439, 489.5}, 0, 0}, {{1439, 489.5}, 5, 5}}));
}

TEST_F(Pointer, ReleaseLetsGoOfEverythingLastFirstAndReportsTheButton) {
  in::Batch batch;
  window_batch(batch);
  batch.pointer = {250, 120};
  const actions::Key shift{56, 0x20002};
  batch.held.push_back(in::Held{in::Held::Kind::Key, actions::Button::Left, shift});
  batch.held.push_back(in::Held{in::Held::Kind::Button, actions::Button::Right, {}});
  batch.held.push_back(in::Held{in::Held::Kind::Button, actions::Button::Left, {}});
  const auto since = next_event();
  const auto released = in::release(batch);
  ASSERT_TRUE(released);
  EXPECT_EQ(released->button, actions::Button::Right) << "the earliest pressed button";
  EXPECT_EQ(released->at, (actions::Point{250, 120}));
  EXPECT_TRUE(batch.held.empty());
  std::vector<std::pair<int, std::uint64_t>> seen;
  for (const auto& e : log_since(since)) seen.emplace_back(e["type"].get<int>(), e["flags"].get<std::uint64_t>());
  EXPECT_EQ(seen, (std::vector<std::pair<int, std::uint64_t>>{{2, 0x20002}, {4, 0x20002}, {12, 0}}));
}

TEST_F(Pointer, ReleaseReportsAnEventItCannotMakeAndGoesOnWithTheRest) {
  in::Batch batch;
  window_batch(batch);
  const actions::Key shift{56, 0x20002};
  batch.held.push_back(in::Held{in::Held::Kind::Key, actions::Button::Left, shift});
  batch.held.push_back(in::Held{in::Held::Kind::Button, actions::Button::Left, {}});
  platform::faults::set("event_create_mouse", platform::faults::Fault::fail(-1));
  const auto since = next_event();
  ::testing::internal::CaptureStderr();
  const auto released = in::release(batch);
  const auto err = ::testing::internal::GetCapturedStderr();
  EXPECT_FALSE(released) << "no button was let go";
  EXPECT_TRUE(batch.held.empty());
  EXPECT_NE(err.find("Releasing held input failed: "), std::string::npos) << err;
  EXPECT_NE(err.find("CoreGraphics refused to construct a mouse event\n"), std::string::npos) << err;
  const auto log = log_since(since);
  ASSERT_EQ(log.size(), 1u) << "the key is still lifted";
  EXPECT_EQ(log[0]["type"], 12);
}

TEST_F(Pointer, AnElementOutsideTheWindowIsScrolledIntoViewAndLaterBarePointsAreStale) {
  testing_support::Ticker ticker(clock_, 1ms);
  Recorder tap;
  in::Batch batch;
  window_batch(batch);
  const auto row = node("Row 19");
  ASSERT_TRUE(in::click_step(batch, {{0, 0, row}, actions::Button::Left, 2, 0}));
  EXPECT_EQ(batch.scrolled, row);
  const auto& seen = tap.events();
  ASSERT_FALSE(seen.empty());
  ASSERT_TRUE(seen.back().window_location);
  const auto at = *seen.back().window_location;
  EXPECT_TRUE(at.y >= 220 && at.y < 320) << "in the scroll area: " << at.y;
  auto stale = in::click_step(batch, {{10, 10, std::nullopt}, actions::Button::Left, 1, 0});
  ASSERT_FALSE(stale);
  EXPECT_EQ(stale.error().code, Code::StaleTarget);
  person_unchanged(batch);
}

TEST_F(Pointer, SetValueFocusesATextFieldAndWritesIt) {
  in::Batch batch;
  window_batch(batch);
  const auto name = node("Name");
  ASSERT_TRUE(in::act(batch, Plan{Plan::SetValue{name, "new", false}}));
  auto live = in::element(batch, name);
  ASSERT_TRUE(live);
  EXPECT_EQ(live->string("AXValue").value_or(std::nullopt), "new");
  EXPECT_EQ(live->boolean("AXFocused").value_or(std::nullopt), true);
  EXPECT_EQ(in::POSTED.load(), 0u) << "a write alone posts nothing";
  person_unchanged(batch);  // submitting is tested with the options
}

// The reads before a step's records and writes take a while on a slow application; a stop that
// comes during any of them ends the step with nothing sent after it: no activation record, press,
// scroll or write. Each case stops at its first read, then its second, and so on, until the step
// makes no more reads; a fresh desktop for each case, so that one case's write cannot hide a fault of
// the next.
TEST_F(Pointer, AStopAtAnyReadOfAStepSendsNothingAfterIt) {
  struct Case {
    const char* what;
    std::function<Plan()> step;
  };
  const Case cases[] = {
      {"a click at a point", [] { return click_at(150, 40); }},
      {"a click on a node", [&] { return click_at(5, 5, node("OK")); }},
      {"a click on a node scrolled into view first", [&] { return click_at(5, 5, node("Far")); }},
      {"setValue on a text field", [&] { return Plan{Plan::SetValue{node("Name"), "new", false}}; }},
      {"selectText", [&] { return Plan{Plan::SelectText{node("Name"), "old", {}, {}, {}}}; }},
      {"performAction", [&] { return Plan{Plan::PerformAction{node("OK"), "AXPress"}}; }},
      {"performAction AXScrollToVisible", [&] { return Plan{Plan::PerformAction{node("Far"), "AXScrollToVisible"}}; }},
      {"a scroll on a node", [&] { return Plan{Plan::Scroll{{5, 5, node("Row 3")}, actions::Direction::Down, 1}}; }},
  };
  for (const auto& c : cases) {
    for (int n = 1; n < 100; ++n) {
      const auto run = act_stopped_at_read(n, c.step);
      if (run.stopped) {
        const auto where = fmt::format("{}: a stop at read {} ({})", c.what, n, run.at);
        const auto said = run.acted ? std::string("done") : error::to_string(run.acted.error());
        EXPECT_TRUE(said.starts_with("Stopped: Stop was acknowledged; no further input is injected"))
            << where << ": " << said;
        EXPECT_EQ(log_since(run.since), json::array()) << where;
        EXPECT_EQ(in::POSTED.load(), 0u) << where;
      }
      TearDown();
      SetUp();
      if (!run.stopped) break;
    }
  }
}

// A press lends the window the front; the lend first reads which window the application has in
// focus, which a slow application answers late. A stop during that read lends nothing: no record,
// no raise, and the pointer the person moved meanwhile stays where they put it.
TEST_F(Pointer, AStopDuringTheLendsReadLendsNothingAndLeavesThePersonsPointer) {
  testing_support::Ticker ticker(clock_, 1ms);
  in::Batch batch;
  window_batch(batch);
  ASSERT_TRUE(in::act(batch, click_at(150, 40)));  // the Form is addressed
  bool stopped = false;
  std::uint64_t cut = 0;
  platform::sim::ax::set_message_hook([&](const platform::sim::ax::Message& m) {
    if (m.pid != FORMS || stopped) return;
    stopped = true;
    world::change([](world::World& w) { w.pointer = {1000, 700}; });  // the person's own move
    in::stop();
    cut = next_event();
  });
  const auto acted = in::act(batch, Plan{Plan::MouseDown{actions::Button::Left}});
  platform::sim::ax::set_message_hook({});
  ASSERT_TRUE(stopped);
  ASSERT_FALSE(acted);
  EXPECT_EQ(acted.error().code, Code::Stopped) << acted.error().context;
  EXPECT_EQ(log_since(cut), json::array());
  in::release(batch);
  const auto w = ask({{"op", "world"}})["ok"];
  EXPECT_EQ(w["pointer"], json::array({1000.0, 700.0}));
  EXPECT_EQ((json{w["front"], w["key_window"], w["held"]}), (json{before_[1], before_[2], before_[3]}));
}

// A lent drag stopped at each of its reads in turn: after the stop nothing reaches Forms but the
// release of a press already down.
TEST_F(Pointer, AStopAtAnyReadOfALentDragSendsNothingButTheReleaseAfterIt) {
  const auto drag = [] {
    return Plan{Plan::Drag{{150, 40, std::nullopt}, {200, 60, std::nullopt}, {}, actions::Button::Left, 100}};
  };
  for (int n = 1; n < 200; ++n) {
    const auto run = act_stopped_at_read(n, drag);
    if (run.stopped) {
      const auto where = fmt::format("a stop at read {} ({})", n, run.at);
      json to_forms = json::array();
      for (const auto& e : log_since(run.since)) {
        const auto type = e.value("type", 0);
        if (e.value("pid", 0) == FORMS && type != 2 && type != 6) to_forms.push_back(e);  // not the press let go
      }
      EXPECT_EQ(to_forms, json::array()) << where;
      EXPECT_EQ(run.acted ? Code::Internal : run.acted.error().code, Code::Stopped) << where;
    }
    TearDown();
    SetUp();
    if (!run.stopped) break;
  }
}
}  // namespace
