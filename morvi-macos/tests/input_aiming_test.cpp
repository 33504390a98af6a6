// Screen batches that hand back TextEdit's window while the person has Safari in front, whose window
// covers TextEdit's: which steps are aimed at the covered window, what reaches TextEdit through its
// process, and the refusals that send nothing. After every batch the person's pointer, front
// application and key window are as they were and nothing is held.
#include <gtest/gtest.h>

#include <chrono>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "actions/plan.h"
#include "macos/input/aiming.h"
#include "macos/input/records.h"
#include "macos/input/runner.h"
#include "platform/ax.h"
#include "platform/world.h"
#include "support/window_batch.h"

namespace {

using nlohmann::json;
namespace input = macos::input;
namespace world = platform::world;
using actions::Plan;
using actions::Point;
using namespace testing_support;

constexpr actions::Key COMMAND{55, 0x100008};
constexpr actions::Key TAB{48, 0};
constexpr actions::Key A{0, 0};

// TextEdit's window and its parts in the default desktop, global points.
constexpr std::uint32_t EDIT_WINDOW = 1002;
constexpr Point EDIT_ORIGIN{160, 120};
constexpr Point IN_TEXT{400, 400};  // inside the text area
constexpr Point ON_FONT{246, 162};  // the Font pop-up button

const std::string COVERED_REFUSAL =
    "This screen action is meant for the TextEdit window the last application handle named, which another "
    "window covers; it needs that window in front, and computer use never brings a window forward on its own, "
    "so nothing was sent. Act through the TextEdit handle by index instead";

// The posted events (not accessibility entries) since `since`.
std::vector<json> posted_since(std::uint64_t since) {
  std::vector<json> out;
  const auto log = control({{"op", "events"}, {"since", since}});
  for (const auto& e : log["events"]) {
    if (e["route"] != "ax") out.push_back(e);
  }
  return out;
}

std::string edit_text() {
  return find(control({{"op", "tree"}, {"window", EDIT_WINDOW}}), "AXTextArea").value("value", "");
}

Plan click(Point p) { return Plan{Plan::Click{{p.x, p.y, std::nullopt}, actions::Button::Left, 1, 0}}; }
Plan move(Point p) { return Plan{Plan::Move{{p.x, p.y, std::nullopt}}}; }
Plan mouse_down() { return Plan{Plan::MouseDown{actions::Button::Left}}; }
Plan type(std::string text) { return Plan{Plan::Type{std::move(text)}}; }
Plan key(std::vector<actions::Key> keys) { return Plan{Plan::Key{std::move(keys), 30, 1, 40}}; }

class Aiming : public WindowBatches {
 protected:
  void SetUp() override {
    WindowBatches::SetUp();
    if (HasFatalFailure()) return;
    edit_pid = world::read([](const world::World& w) { return world::find_window(w, EDIT_WINDOW)->owner; });
    as_person(json::array({{{"activate", "com.apple.Safari"}}}));
  }

  actions::Handled handed_back(bool keys = false, std::optional<Point> pointer = std::nullopt) const {
    return {edit_pid, EDIT_WINDOW, keys, pointer};
  }

  Result<input::Ran> run(std::vector<Plan> steps, std::optional<actions::Handled> handled) {
    auto r = request(model::Surface::screen(), std::move(steps));
    r.handled = std::move(handled);
    return WindowBatches::run(std::move(r));
  }

  // A screen batch's delivery state with the record handed back, for the decisions alone.
  void screen_batch(input::Batch& batch, const actions::Handled& handled) const {
    batch.surface = model::Surface::screen();
    batch.frame = {0, 0, 1440, 900};
    batch.handled = handled;
    batch.keys_to_handled = handled.keys;
    batch.aimed_pointer = handled.pointer;
  }

  pid_t edit_pid = 0;
};

TEST_F(Aiming, ACoveredClickAndTextReachTextEditThroughItsProcess) {
  const auto before = person_things();
  const auto since = next_event();
  auto ran = run({click(IN_TEXT), type("Zq")}, handed_back());
  ASSERT_TRUE(ran) << error::to_string(ran.error());
  EXPECT_EQ(ran->executed, 2u);

  const auto events = posted_since(since);
  EXPECT_FALSE(events.empty());
  for (const auto& e : events) {
    EXPECT_EQ(e["route"], "pid") << e.dump();
    EXPECT_EQ(e["pid"], edit_pid) << e.dump();
  }
  EXPECT_NE(edit_text().find("Zq"), std::string::npos) << edit_text();
  // The click made key steps go to the window too; the pointer is where the click went, in it.
  EXPECT_EQ(ran->handled,
            json({{"keys", true}, {"pid", edit_pid}, {"pointer", {{"x", IN_TEXT.x - EDIT_ORIGIN.x}, {"y", IN_TEXT.y - EDIT_ORIGIN.y}}},
                  {"windowId", EDIT_WINDOW}}));
  EXPECT_EQ(person_things(), before);
}

TEST_F(Aiming, StepsThatCannotGoThroughTheWindowAreRefusedAndSendNothing) {
  struct Case {
    const char* name;
    std::vector<Plan> steps;
    std::optional<Point> pointer;  // handed back
    error::Code code;
    std::string message;
    std::size_t index;
  };
  Plan drag_to_element{Plan::Drag{{IN_TEXT.x, IN_TEXT.y, std::nullopt}, {0, 0, 3}, {}, actions::Button::Left, 150}};
  const std::vector<Case> cases = {
      {"a press after an aimed move", {move(IN_TEXT), mouse_down()}, std::nullopt,
       error::Code::UnsupportedInBackground, COVERED_REFUSAL, 1},
      {"a press at a handed-back point", {mouse_down()}, Point{20, 30}, error::Code::UnsupportedInBackground,
       COVERED_REFUSAL, 0},
      {"a press beyond the window's width", {mouse_down()}, Point{640, 30}, error::Code::StaleTarget,
       "The TextEdit window the earlier pointer action went to no longer reaches that point, so nothing was sent for "
       "this press; take a screenshot of computer.screen and move to the point again",
       0},
      {"a press left of the window", {mouse_down()}, Point{-1, 30}, error::Code::StaleTarget,
       "The TextEdit window the earlier pointer action went to no longer reaches that point, so nothing was sent for "
       "this press; take a screenshot of computer.screen and move to the point again",
       0},
      {"a drag whose end names an element", {drag_to_element}, std::nullopt, error::Code::UnsupportedInBackground,
       COVERED_REFUSAL, 0},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const auto before = person_things();
    const auto since = next_event();
    auto ran = run(c.steps, handed_back(false, c.pointer));
    ASSERT_FALSE(ran);
    EXPECT_EQ(ran.error().code, c.code);
    EXPECT_EQ(ran.error().context, c.message);
    EXPECT_EQ(ran.error().index, c.index);
    ASSERT_TRUE(ran.error().record);
    EXPECT_EQ(ran.error().record->executed, c.index);
    EXPECT_TRUE(posted_since(since).empty());
    EXPECT_EQ(person_things(), before);
  }
}

// The nested window batch's preflight sees the step in the window's own points; its refusal is
// wrapped, any other error passes unchanged, and neither sends anything.
TEST_F(Aiming, ARefusalOfTheWindowBatchsPreflightIsWrapped) {
  const std::string popup =
      "Clicking or pressing a pop-up button opens its menu, and a menu left open in an application that is not "
      "frontmost takes the person's keyboard until it closes; pick the option with setValue(index, option), which "
      "opens the menu, presses that option, and lets the menu close in one action";
  struct Case {
    const char* name;
    error::Error refusal;
    error::Code code;
    std::string message;
  };
  const std::vector<Case> cases = {
      {"a refusal", error::Error(error::Code::UnsupportedInBackground, popup), error::Code::UnsupportedInBackground,
       "This screen action is meant for the TextEdit window the last application handle named, which another window "
       "covers, and computer use never brings a window forward on its own; nothing was sent for it. " + popup},
      {"a failed read", error::Error(error::Code::AccessibilityFailed, "AX application creation returned null"),
       error::Code::AccessibilityFailed, "AX application creation returned null"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    std::vector<Plan> seen;
    input::seams().preflight = [&](input::Batch& batch, const std::vector<Plan>& steps) -> Result<void> {
      const auto* target = batch.surface.target();
      if (target == nullptr) return {};
      EXPECT_EQ(target->pid, edit_pid);
      EXPECT_EQ(target->window_id, EDIT_WINDOW);
      EXPECT_EQ(batch.frame, (model::Bounds{160, 120, 640, 480}));
      seen = steps;
      error::Error refusal(c.refusal.code, c.refusal.context);
      refusal.index = 0;
      return std::unexpected(std::move(refusal));
    };
    const auto before = person_things();
    const auto since = next_event();
    auto ran = run({type(""), click(ON_FONT)}, handed_back());
    ASSERT_FALSE(ran);
    EXPECT_EQ(seen, std::vector<Plan>{click({ON_FONT.x - EDIT_ORIGIN.x, ON_FONT.y - EDIT_ORIGIN.y})});
    EXPECT_EQ(ran.error().code, c.code);
    EXPECT_EQ(ran.error().context, c.message);
    EXPECT_EQ(ran.error().index, 1u);
    EXPECT_TRUE(posted_since(since).empty());
    EXPECT_EQ(person_things(), before);
  }
}

TEST_F(Aiming, AFailureInsideTheWindowNamesWherePointsInItsMessageAre) {
  struct Case {
    const char* name;
    std::string failure;
    std::string message;
  };
  const std::vector<Case> cases = {
      {"with a point", "Point [5, 6] is hidden",
       "Point [5, 6] is hidden (points in this message are in the TextEdit window's frame, which starts at [160, 120] "
       "on the screen)"},
      {"without", "No such thing", "No such thing"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    input::seams().act = [&](input::Batch& batch, std::size_t, const Plan&) -> Result<void> {
      // The nested batch is a window batch for TextEdit's window.
      EXPECT_NE(batch.surface.target(), nullptr);
      return fail(error::Code::BadTarget, c.failure);
    };
    auto ran = run({click(IN_TEXT)}, handed_back());
    ASSERT_FALSE(ran);
    EXPECT_EQ(ran.error().code, error::Code::BadTarget);
    EXPECT_EQ(ran.error().context, c.message);
    ASSERT_TRUE(ran.error().record);
    // A failed aimed click still leaves its point as the pointer for a following press.
    EXPECT_EQ(ran.error().record->handled,
              json({{"pid", edit_pid}, {"pointer", {{"x", 240}, {"y", 280}}}, {"windowId", EDIT_WINDOW}}));
  }
}

TEST_F(Aiming, ARaisedWindowThatAccessibilityDoesNotSeeIsLookedThrough) {
  const auto terminal = world::change([](world::World& w) {
    for (auto& win : w.windows) {
      if (win.title.starts_with("person")) {
        win.layer = 10;
        win.hit_through = true;
        const auto number = win.number;
        world::bring_to_front(w, number);
        return number;
      }
    }
    return std::uint32_t{0};
  });
  ASSERT_NE(terminal, 0u);
  const auto before = person_things();
  const auto since = next_event();
  auto ran = run({click(IN_TEXT), type("Zq")}, handed_back());
  ASSERT_TRUE(ran) << error::to_string(ran.error());
  for (const auto& e : posted_since(since)) {
    EXPECT_EQ(e["route"], "pid") << e.dump();
    EXPECT_EQ(e["pid"], edit_pid) << e.dump();
  }
  EXPECT_NE(edit_text().find("Zq"), std::string::npos);
  EXPECT_EQ(person_things(), before);
}

// What lies over TextEdit's window at a point decides whether a pointer step there is meant for it.
TEST_F(Aiming, TheCoverTestLooksAtWhatReallyReceivesThePoint) {
  struct Case {
    const char* name;
    std::function<void(world::World&)> change;
    Point at;
    bool covered;
  };
  const auto raise_terminal = [](bool hit_through) {
    return [hit_through](world::World& w) {
      for (auto& win : w.windows) {
        if (!win.title.starts_with("person")) continue;
        win.layer = 10;
        win.hit_through = hit_through;
        world::bring_to_front(w, win.number);
        return;
      }
    };
  };
  const auto panel_over = [this](world::World& w) {
    const pid_t pid = world::add_process(w, {.name = "Open and Save Panel Service",
                                             .bundle_id = "com.apple.appkit.xpc.openAndSavePanelService"});
    world::find_process(w, pid)->responsible = edit_pid;
    world::add_window(w, {.owner = pid, .bounds = {300, 300, 300, 200}, .title = "Open"});
  };
  const auto floating_over = [](world::World& w) {
    const pid_t notes = world::find_window(w, 1004)->owner;
    world::add_window(w, {.owner = notes, .bounds = {300, 300, 300, 200}, .layer = 3, .title = "Palette"});
  };
  const std::vector<Case> cases = {
      {"Safari over it", {}, IN_TEXT, true},
      {"beside the window", {}, {100, 100}, false},
      {"TextEdit in front", [this](world::World& w) { world::activate(w, edit_pid); }, IN_TEXT, false},
      {"a raised window accessibility sees", raise_terminal(false), IN_TEXT, false},
      {"a raised window accessibility does not see", raise_terminal(true), IN_TEXT, true},
      {"a panel TextEdit shows", panel_over, IN_TEXT, false},
      {"a floating palette", floating_over, IN_TEXT, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const auto saved = world::snapshot();
    if (c.change) world::change(c.change);
    EXPECT_EQ(input::covering(handed_back(), c.at), c.covered);
    world::install(saved);
  }
}

TEST_F(Aiming, KeyStepsGoToTheWindowOnlyWhileTheyMayReachIt) {
  struct Case {
    const char* name;
    Plan step;
    bool keys;
    bool holding;
    bool aimed;
  };
  const std::vector<Case> cases = {
      {"text after an aimed click", type("x"), true, false, true},
      {"a plain chord", key({COMMAND, A}), true, false, true},
      {"a system hotkey", key({COMMAND, TAB}), true, false, false},
      {"text while a button is held", type("x"), true, true, false},
      {"text once keys went elsewhere", type("x"), false, false, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    input::Batch batch;
    screen_batch(batch, handed_back(c.keys));
    if (c.holding) batch.held.push_back({input::Held::Kind::Button, actions::Button::Left, {}});
    EXPECT_EQ(input::aimed(batch, c.step), c.aimed);
  }
  {
    SCOPED_TRACE("a press with and without a known point in the window");
    input::Batch batch;
    screen_batch(batch, handed_back(false, Point{20, 30}));
    EXPECT_TRUE(input::aimed(batch, mouse_down()));
    batch.aimed_pointer.reset();
    EXPECT_FALSE(input::aimed(batch, mouse_down()));
  }
  {
    SCOPED_TRACE("a real move elsewhere forgets the point in the window");
    input::Batch batch;
    screen_batch(batch, handed_back(false, Point{20, 30}));
    EXPECT_FALSE(input::aim(batch, move({1300, 700})));
    EXPECT_FALSE(input::aimed(batch, mouse_down()));
  }
  {
    SCOPED_TRACE("text stays with the person's front window when that is a raised one");
    const auto saved = world::snapshot();
    const pid_t safari = world::change([](world::World& w) {
      world::find_window(w, 1003)->layer = 3;
      world::bring_to_front(w, 1003);
      return world::find_window(w, 1003)->owner;
    });
    // Keeps the keyboard in that window though it left the ordinary layer.
    ASSERT_TRUE(platform::sim::ax::set_app_knobs(safari, {.modal_window = 1003}));
    input::Batch batch;
    screen_batch(batch, handed_back(true));
    EXPECT_FALSE(input::aimed(batch, type("x")));
    world::install(saved);
  }
  {
    SCOPED_TRACE("nothing is aimed once TextEdit is the person's front application");
    world::change([this](world::World& w) { world::activate(w, edit_pid); });
    input::Batch batch;
    screen_batch(batch, handed_back(true));
    EXPECT_FALSE(input::aimed(batch, type("x")));
    EXPECT_FALSE(input::aimed(batch, click(IN_TEXT)));
  }
}

TEST_F(Aiming, AStepIsRewrittenInTheWindowsOwnPoints) {
  input::Batch batch;
  batch.frame = {-1440, 10, 1440, 900};  // a display left of the main one
  const Point origin{-1000, 110};
  Plan drag{Plan::Drag{{-990, 20, std::nullopt}, {-900, 30, std::nullopt}, {{-950, 25}}, actions::Button::Right, 400}};
  auto local = input::localized(batch, drag, origin);
  ASSERT_TRUE(local);
  EXPECT_EQ(*local, (Plan{Plan::Drag{{-1430, -80, std::nullopt}, {-1340, -70, std::nullopt}, {{-1390, -75}},
                                     actions::Button::Right, 400}}));
  EXPECT_EQ(input::localized(batch, click({5, 5}), origin), (Plan{Plan::Click{{-435, -95, std::nullopt}}}));
  EXPECT_FALSE(input::localized(batch, Plan{Plan::Click{{5, 5, 2}}}, origin));
  EXPECT_FALSE(input::localized(batch, Plan{Plan::Scroll{{5, 5, 2}}}, origin));
  EXPECT_EQ(input::localized(batch, type("x"), origin), type("x"));
}

}  // namespace
