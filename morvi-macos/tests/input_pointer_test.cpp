// Pointer steps of a batch on a small simulated desktop, on the manual clock: what each step posts
// (seen by a session tap, with every field), what goes through accessibility instead, every refusal
// word for word before anything is sent, and that the person's pointer, front application and key
// window stay theirs in a window batch.
#include "macos/input/pointer_steps.h"

#include <gtest/gtest.h>

#include <chrono>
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
         {"role": "AXOutline", "frame": [100, 300, 400, 500], "children": [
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

}  // namespace
