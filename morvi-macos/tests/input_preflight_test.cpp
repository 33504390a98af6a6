// Refusals before a window batch sends anything. The rules are checked step by step on a small
// desktop whose controls nest the way that matters (a label inside a pop-up button, one buried
// deeper); whole batches on the default desktop show that a refused batch sends nothing and leaves
// the person's pointer, front application and key window as they were.
#include <gtest/gtest.h>

#include <chrono>
#include <functional>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "actions/keys.h"
#include "actions/plan.h"
#include "macos/ax/live.h"
#include "macos/input/preflight.h"
#include "macos/input/records.h"
#include "macos/input/runner.h"
#include "macos/skylight.h"
#include "macos/toolkit.h"
#include "platform/skylight.h"
#include "platform/world.h"
#include "support/window_batch.h"

namespace {

using nlohmann::json;
namespace input = macos::input;
namespace world = platform::world;
using actions::Button;
using actions::Plan;
using actions::Spot;

constexpr actions::Key CONTROL{59, actions::FLAG_CONTROL};
constexpr actions::Key SHIFT{56, actions::FLAG_SHIFT};
constexpr actions::Key A{0, 0};

// The opening words of each refusal.
constexpr std::string_view CONTEXT = "A right-button click, press, or drag, or one with Control held";
constexpr std::string_view MENU = "Opening a menu of an application that is not frontmost";
constexpr std::string_view POPUP = "Clicking or pressing a pop-up button opens its menu";
constexpr std::string_view RAISE = "Raising a window reorders the person's screen";
constexpr std::string_view MOVE_BY = "`moveBy` moves the global pointer";
constexpr std::string_view POSITION = "A button press on an application handle needs a position in its window first";
constexpr std::string_view PASSES = "";

Plan click(Spot at, Button button = Button::Left, std::uint64_t modifiers = 0) {
  return Plan{Plan::Click{at, button, 1, modifiers}};
}
Plan move(Spot at) { return Plan{Plan::Move{at}}; }
Plan down(Button button = Button::Left) { return Plan{Plan::MouseDown{button}}; }
Plan up(Button button = Button::Left) { return Plan{Plan::MouseUp{button}}; }
Plan drag(Spot from, Spot to, Button button = Button::Left) { return Plan{Plan::Drag{from, to, {}, button, 150}}; }
Plan scroll(Spot at) { return Plan{Plan::Scroll{at, actions::Direction::Down, 3.0}}; }
Plan key_down(std::vector<actions::Key> keys) { return Plan{Plan::KeyDown{std::move(keys)}}; }
Plan key_up(std::vector<actions::Key> keys) { return Plan{Plan::KeyUp{std::move(keys)}}; }
Plan key(std::vector<actions::Key> keys) { return Plan{Plan::Key{std::move(keys), 30, 1, 40}}; }
Plan type(std::string text) { return Plan{Plan::Type{std::move(text)}}; }
Plan perform(std::uint64_t node, std::string action) { return Plan{Plan::PerformAction{node, std::move(action)}}; }
Plan set_value(std::uint64_t node, bool submit) { return Plan{Plan::SetValue{node, json("x"), submit}}; }
Plan wait_ms(std::uint64_t ms) { return Plan{Plan::Wait{ms}}; }
Plan move_by() { return Plan{Plan::MoveBy{5, 5}}; }

void forget_probes() {
  std::lock_guard lock(macos::toolkit::seen().mutex);
  macos::toolkit::seen().entries.clear();
}

void lacking(std::vector<std::string> names) {
  world::change([&](world::World& w) { w.skylight_missing = std::move(names); });
  platform::sim::skylight::reset_symbols();
  macos::skylight::testing::reload_symbols();
}

// The small desktop: Editor works in the background behind Finder. Window-local points (the
// window's origin is at 100, 80):
//   (20, 15)  the label inside the "Size" pop-up button
//   (20, 50)  a label whose great-grandparent is the "Style" pop-up button
//   (20, 125) the "Actions" menu button
//   (20, 165) the plain "OK" button
//   (320, 140) the text area
constexpr const char* SCENE = R"({
  "displays": [{"id": 1, "bounds": [0, 0, 1440, 900], "main": true}],
  "applications": [
    {"name": "Finder", "bundle_id": "com.example.finder", "pid": 10000001},
    {"name": "Editor", "bundle_id": "com.example.editor", "pid": 10000002,
     "menu_bar": [{"role": "AXMenuBarItem", "title": "File", "actions": ["AXPress", "AXCancel"]}]}],
  "windows": [
    {"owner": "com.example.finder", "number": 1001, "title": "Home", "bounds": [900, 80, 400, 400]},
    {"owner": "com.example.editor", "number": 1002, "title": "Doc", "bounds": [100, 80, 600, 400],
     "tree": {"children": [
       {"role": "AXPopUpButton", "title": "Size", "frame": [110, 90, 100, 20], "actions": ["AXPress", "AXShowMenu", "AXCancel"],
        "children": [{"role": "AXStaticText", "value": "12", "frame": [112, 92, 40, 16]}]},
       {"role": "AXPopUpButton", "title": "Style", "frame": [110, 120, 200, 60], "actions": ["AXPress"],
        "children": [{"role": "AXGroup", "frame": [110, 120, 200, 60], "children": [
          {"role": "AXGroup", "frame": [110, 120, 200, 60], "children": [
            {"role": "AXStaticText", "value": "Bold", "frame": [115, 125, 40, 16]}]}]}]},
       {"role": "AXMenuButton", "title": "Actions", "frame": [110, 200, 80, 20], "actions": ["AXPress"]},
       {"role": "AXButton", "title": "OK", "frame": [110, 240, 80, 20], "actions": ["AXPress", "AXShowMenu"]},
       {"role": "AXTextArea", "value": "draft", "frame": [400, 170, 280, 300], "settable": ["AXValue"]}]}}],
  "front": "com.example.finder"
})";

constexpr pid_t EDITOR = 10'000'002;
const Spot SIZE_LABEL{20, 15, std::nullopt};
const Spot STYLE_LABEL{20, 50, std::nullopt};
const Spot MENU_BUTTON{20, 125, std::nullopt};
const Spot OK_BUTTON{20, 165, std::nullopt};
const Spot TEXT{320, 140, std::nullopt};

// Element indexes the test's element lookup knows: each is the element under a window-local point.
constexpr std::uint64_t SIZE_NODE = 1;
constexpr std::uint64_t OK_NODE = 2;
constexpr std::uint64_t TEXT_NODE = 3;
constexpr std::uint64_t MENU_BAR_NODE = 4;
constexpr std::uint64_t BROKEN_NODE = 9;
Spot at_node(std::uint64_t node) { return Spot{0, 0, node}; }

class Preflight : public testing_support::SimScene {
 protected:
  void SetUp() override {
    open_scene(SCENE, "preflight");
    forget_probes();
    input::seams() = input::default_seams();
    input::seams().element = [this](input::Batch& b, std::uint64_t node) -> Result<std::optional<macos::ax::Live>> {
      ++element_reads;
      if (node == BROKEN_NODE) return fail(error::Code::StaleRef, "element 9 is gone");
      auto app = macos::ax::Live::application(b.surface.target()->pid);
      if (!app) return std::unexpected(app.error());
      if (node == MENU_BAR_NODE) return app->element("AXMenuBar");
      const std::map<std::uint64_t, Spot> points = {{SIZE_NODE, SIZE_LABEL}, {OK_NODE, OK_BUTTON}, {TEXT_NODE, TEXT}};
      const auto& at = points.at(node);
      auto hit = app->element_at(at.x + b.frame.x, at.y + b.frame.y);
      // The label's pop-up button itself, not its label.
      if (node == SIZE_NODE && hit) return hit->element("AXParent");
      return hit;
    };
  }
  void TearDown() override {
    if (skylight_changed) lacking({});
    input::seams() = input::default_seams();
    forget_probes();
    close_scene();
  }

  // Preflight of a window batch on Editor's window.
  Result<void> check(const std::vector<Plan>& steps) {
    input::Batch batch;
    batch.surface = model::Surface::window(model::Target{EDITOR, 0, 1002, {100, 80, 600, 400}});
    batch.frame = {100, 80, 600, 400};
    batch.guard.put(input::GuardRecord{});
    batch.key_window.restored = true;
    return input::preflight(batch, steps);
  }

  int element_reads = 0;
  bool skylight_changed = false;
};

// "" when it passes, else the refusal's opening words and index.
std::pair<std::string, std::optional<std::size_t>> outcome(const Result<void>& r) {
  if (r) return {"", std::nullopt};
  EXPECT_EQ(r.error().code, error::Code::UnsupportedInBackground) << r.error().context;
  EXPECT_FALSE(r.error().record);
  return {r.error().context, r.error().index};
}

TEST_F(Preflight, StepsOfAWindowBatch) {
  struct Case {
    const char* what;
    std::vector<Plan> steps;
    std::string_view refusal;
    std::size_t index = 0;
  };
  const std::vector<Case> cases = {
      {"press and release after a move", {move(OK_BUTTON), down(), up()}, PASSES},
      {"press alone", {down()}, POSITION, 0},
      {"release alone", {up()}, POSITION, 0},
      {"a click on an index leaves no position", {click(at_node(OK_NODE)), down()}, POSITION, 1},
      {"a scroll at a point gives one", {scroll(TEXT), down(), up()}, PASSES},
      {"press over a pop-up's label", {move(SIZE_LABEL), down()}, POPUP, 1},
      {"click on a pop-up's label", {type("a"), click(SIZE_LABEL)}, POPUP, 1},
      {"click three levels below a pop-up", {click(STYLE_LABEL)}, PASSES},
      {"click on a menu button", {click(MENU_BUTTON)}, MENU, 0},
      {"click on the menu bar", {click(at_node(MENU_BAR_NODE))}, MENU, 0},
      {"drag from a pop-up", {drag(SIZE_LABEL, TEXT)}, POPUP, 0},
      {"press where a drag ended", {drag(TEXT, SIZE_LABEL), down()}, POPUP, 1},
      {"right click", {click(TEXT, Button::Right)}, CONTEXT, 0},
      {"click with Control", {click(TEXT, Button::Left, actions::FLAG_CONTROL)}, CONTEXT, 0},
      {"click while Control is held", {key_down({CONTROL}), click(TEXT)}, CONTEXT, 1},
      {"click once Control is let go", {key_down({CONTROL, A}), key_up({CONTROL}), click(TEXT)}, PASSES},
      {"Shift held stays harmless", {key_down({SHIFT}), click(TEXT)}, PASSES},
      {"press while Control is held", {move(TEXT), key_down({CONTROL}), down()}, CONTEXT, 2},
      {"right press", {move(TEXT), down(Button::Right)}, CONTEXT, 1},
      {"right drag", {drag(TEXT, TEXT, Button::Right)}, CONTEXT, 0},
      {"moveBy", {wait_ms(1), move_by()}, MOVE_BY, 1},
      {"raise", {perform(OK_NODE, "AXRaise")}, RAISE, 0},
      {"press a pop-up", {perform(SIZE_NODE, "AXPress")}, POPUP, 0},
      {"cancel a pop-up", {perform(SIZE_NODE, "AXCancel")}, PASSES},
      {"show a plain button's menu", {perform(OK_NODE, "AXShowMenu")}, MENU, 0},
      {"press a plain button", {perform(OK_NODE, "AXPress"), set_value(TEXT_NODE, true)}, PASSES},
  };
  for (const auto& c : cases) {
    const auto [text, index] = outcome(check(c.steps));
    if (c.refusal.empty()) {
      EXPECT_EQ(text, "") << c.what;
    } else {
      EXPECT_TRUE(text.starts_with(c.refusal)) << c.what << ": " << text;
      EXPECT_EQ(index, c.index) << c.what;
    }
  }
}

// A read's error is passed on with the index of the step whose check made the read.
TEST_F(Preflight, AsksOncePerPositionAndPassesReadErrorsOnWithTheirStepsIndex) {
  ASSERT_TRUE(check({move(at_node(OK_NODE)), down(), up(), down(), up()}));
  EXPECT_EQ(element_reads, 1);

  const std::pair<std::vector<Plan>, std::size_t> cases[] = {
      {{click(at_node(BROKEN_NODE))}, 0},
      {{wait_ms(1), perform(BROKEN_NODE, "AXPress")}, 1},
      // The press reads the element the scroll left the position on.
      {{move(OK_BUTTON), click(at_node(OK_NODE)), scroll(at_node(BROKEN_NODE)), down()}, 3},
  };
  for (const auto& [steps, index] : cases) {
    const auto r = check(steps);
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().code, error::Code::StaleRef);
    EXPECT_EQ(r.error().context, "element 9 is gone");
    EXPECT_EQ(r.error().index, index);
  }
}

TEST_F(Preflight, AToolkitThatReadsTheGlobalPointerRefusesInputButNotAccessibility) {
  world::change([](world::World& w) {
    world::find_process(w, EDITOR)->regions = {{0x100000000, 0x4000, "/opt/homebrew/lib/libtk8.6.dylib"}};
  });
  EXPECT_EQ(outcome(check({set_value(TEXT_NODE, false), wait_ms(10), perform(OK_NODE, "AXPress")})).first, "");
  const auto [text, index] = outcome(check({set_value(TEXT_NODE, false), wait_ms(10), key({A})}));
  EXPECT_EQ(text,
            "The application is built on Tk, which reads the global pointer and keyboard instead of the events "
            "addressed to its window, so it cannot be driven without taking the person's pointer and keyboard; "
            "tell the person");
  EXPECT_EQ(index, 2U);
  EXPECT_EQ(outcome(check({set_value(TEXT_NODE, true)})).second, 0U);
}

TEST_F(Preflight, AMissingWindowServerEntryRefusesEveryWindowBatchAtTheStart) {
  skylight_changed = true;
  lacking({"SLEventPostToPid"});
  const auto [text, index] = outcome(check({wait_ms(10), perform(OK_NODE, "AXPress")}));
  EXPECT_EQ(text,
            "This macOS lacks SLEventPostToPid, which input addressed to a window needs, so an application handle "
            "cannot send input on this Mac; tell the person that macOS needs an update for background computer use");
  EXPECT_EQ(index, 0U);
  EXPECT_EQ(outcome(check({})).second, 0U);

  // A screen batch is never checked, whatever it holds.
  input::Batch screen;
  screen.surface = model::Surface::screen();
  screen.key_window.restored = true;
  EXPECT_TRUE(input::preflight(screen, {move_by(), down(Button::Right)}));
}

// Whole batches on the default desktop: refused before anything is sent.
using namespace testing_support;

class RefusedBatches : public WindowBatches {
 protected:
  void SetUp() override {
    WindowBatches::SetUp();
    if (HasFatalFailure()) return;
    forget_probes();
    input::seams().act = [this](input::Batch&, std::size_t i, const Plan&) -> Result<void> {
      acted.push_back(i);
      return {};
    };
    // An element index names the element under that global point; GONE is looked up as a step
    // looks it up, in a batch that has no observation.
    input::seams().element = [](input::Batch& b, std::uint64_t node) -> Result<std::optional<macos::ax::Live>> {
      if (node == GONE) return input::default_seams().element(b, node);
      auto app = macos::ax::Live::application(b.surface.target()->pid);
      if (!app) return std::unexpected(app.error());
      return app->element_at(static_cast<double>(node >> 16), static_cast<double>(node & 0xFFFF));
    };
  }
  void TearDown() override {
    forget_probes();
    WindowBatches::TearDown();
  }

  static constexpr std::uint64_t GONE = 999;
  std::vector<std::size_t> acted;
};

TEST_F(RefusedBatches, SendNothingAndLeaveThePersonAlone) {
  const auto notes = window("Notes");
  const auto text_edit = window("Untitled");
  // The Font pop-up button's middle, in the window and as an element index (global x, y).
  const Spot font{86, 42, std::nullopt};
  const std::uint64_t close_button = (170U << 16) | 130U;
  struct Case {
    const char* what;
    model::Target target;
    std::vector<Plan> steps;
    std::string_view refusal;
    std::size_t index;
    error::Code code = error::Code::UnsupportedInBackground;
  };
  const std::vector<Case> cases = {
      {"mouseDown alone", notes, {down()}, POSITION, 0},
      {"the Font pop-up after typing", text_edit, {type("abc"), click(font)}, POPUP, 1},
      {"right click", notes, {click({200, 200, std::nullopt}, Button::Right)}, CONTEXT, 0},
      {"click while Control is held", notes, {key_down({CONTROL}), click({200, 200, std::nullopt})}, CONTEXT, 1},
      {"moveBy", notes, {move_by()}, MOVE_BY, 0},
      {"raise", text_edit, {perform(close_button, "AXRaise")}, RAISE, 0},
      {"show a button's menu", text_edit, {wait_ms(5), perform(close_button, "AXShowMenu")}, MENU, 1},
      {"a node gone at the second step", notes, {wait_ms(5), perform(GONE, "AXPress")},
       "The current observation has no element ledger", 1, error::Code::StaleRef},
  };
  for (const auto& c : cases) {
    const auto before = person_things();
    const auto since = next_event();
    acted.clear();
    auto ran = run(model::Surface::window(c.target), c.steps);
    ASSERT_FALSE(ran) << c.what;
    EXPECT_EQ(ran.error().code, c.code) << c.what;
    EXPECT_TRUE(ran.error().context.starts_with(c.refusal)) << c.what << ": " << ran.error().context;
    EXPECT_EQ(ran.error().index, c.index) << c.what;
    EXPECT_TRUE(acted.empty()) << c.what;
    EXPECT_EQ(control({{"op", "events"}, {"since", since}})["events"], json::array()) << c.what;
    EXPECT_EQ(person_things(), before) << c.what;
  }
}

}  // namespace
