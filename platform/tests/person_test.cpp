// The person at the default desktop, through the control socket's "person" operation: each step
// leaves the pointer, the front application, the key window, the keyboard focus and the values as
// the system would.
#include <gtest/gtest.h>

#include <nlohmann/json.hpp>
#include <chrono>
#include <string>
#include <thread>

#include "platform/ax.h"
#include "platform/clock.h"
#include "platform/sim_control.h"
#include "platform/world.h"
#include "support/world_lookup.h"

namespace platform::sim::control {
namespace {

using platform::testing::pid_of;
using platform::testing::window_titled;

using nlohmann::json;
namespace pax = platform::ax;

json ok(const json& request) {
  auto reply = json::parse(answer(request.dump()));
  EXPECT_TRUE(reply.contains("ok")) << request.dump() << " -> " << reply.dump();
  return reply.value("ok", json());
}

json person(json steps) { return ok({{"op", "person"}, {"do", std::move(steps)}}); }

class Person : public ::testing::Test {
 protected:
  void SetUp() override { world::reset(); }
  void TearDown() override { world::reset(); }

  // What the person sees: pointer, front application and key window.
  struct Seen {
    json pointer;
    pid_t front = 0;
    json key;
  };
  static Seen seen() {
    const auto w = ok({{"op", "world"}});
    return {w["pointer"], w["front"].is_null() ? 0 : w["front"]["pid"].get<pid_t>(), w["key_window"]};
  }
  static json key(pid_t pid, WindowNumber window) { return {{"pid", pid}, {"window", window}}; }

  static pax::Ref attribute(pid_t pid, pax::Ref element, std::string_view name) {
    (void)pid;
    pax::Ref out;
    pax::copy_attribute_value(element, name, out);
    return out;
  }
  static std::string value_of(pid_t pid, sim::ax::Token token) {
    return pax::string_utf8(attribute(pid, sim::ax::element(pid, token), "AXValue")).value_or("(none)");
  }
  static sim::ax::Token focus_of(pid_t pid) {
    const auto focused = attribute(pid, pax::create_application(pid), "AXFocusedUIElement");
    const auto id = sim::ax::identity(focused);
    return id ? id->second : 0;
  }
};

TEST_F(Person, MoveOnlyMovesThePointer) {
  const auto before = seen();
  person({{{"move", {700.5, 20}}}});
  const auto after = seen();
  EXPECT_EQ(after.pointer, json::array({700.5, 20}));
  EXPECT_EQ(after.front, before.front);
  EXPECT_EQ(after.key, before.key);
}

// A click on a background window brings its application to the front with that window key; a
// text field there takes the keyboard focus and typed text lands in it, while the application
// left behind keeps its own focus and text.
TEST_F(Person, ClickInBackgroundWindowActivatesItAndTypingFollowsTheFocus) {
  const pid_t safari = pid_of("com.apple.Safari");
  const pid_t textedit = pid_of("com.apple.TextEdit");
  const auto address = *sim::ax::find(safari, "AXTextField");
  const auto area = *sim::ax::find(textedit, "AXTextArea");
  const auto text_before = value_of(textedit, area);
  ASSERT_EQ(focus_of(textedit), area);

  person({{{"click", {600, 80}}}, {{"type", "x"}}});
  const auto after = seen();
  EXPECT_EQ(after.pointer, json::array({600, 80}));
  EXPECT_EQ(after.front, safari);
  EXPECT_EQ(after.key, key(safari, window_titled("Start Page")));
  EXPECT_EQ(focus_of(safari), address);
  EXPECT_EQ(value_of(safari, address), "https://start.example/x");
  EXPECT_EQ(focus_of(textedit), area);
  EXPECT_EQ(value_of(textedit, area), text_before);
  // Safari's window is now in front of TextEdit's.
  const auto order = world::read([&](const world::World& w) {
    std::vector<WindowNumber> out;
    for (auto& win : w.windows)
      if (win.layer == world::level::NORMAL) out.push_back(win.number);
    return out;
  });
  ASSERT_FALSE(order.empty());
  EXPECT_EQ(order.front(), window_titled("Start Page"));
}

// In the front window a click presses what is there: the checkbox flips, the pop-up opens and
// its item is chosen; typing goes to the focused text area at its selection.
// The Dock is not a regular application: a click on it never makes it the front one.
TEST_F(Person, ClickOnTheDockLeavesTheFrontApplicationAndKeyWindow) {
  const auto before = seen();
  person({{{"click", {700, 860}}}});
  const auto after = seen();
  EXPECT_EQ(after.pointer, json::array({700, 860}));
  EXPECT_EQ(after.front, before.front);
  EXPECT_EQ(after.key, before.key);
}

TEST_F(Person, ClicksPressControlsAndTypingInsertsAtTheSelection) {
  const pid_t textedit = pid_of("com.apple.TextEdit");
  const auto wrap = *sim::ax::find(textedit, "AXCheckBox", "Wrap");
  const auto font = *sim::ax::find(textedit, "AXPopUpButton", "Font");
  const auto area = *sim::ax::find(textedit, "AXTextArea");
  const auto before = seen();
  const auto text = value_of(textedit, area);

  person({{{"click", {370, 162}}}});
  const auto checked = pax::number_i64(attribute(textedit, sim::ax::element(textedit, wrap), "AXValue"));
  ASSERT_TRUE(checked);
  EXPECT_EQ(checked->value, 0);
  person({{{"click", {246, 162}}}});
  const auto menu_item = sim::ax::find(textedit, "AXMenuItem", "Menlo");
  ASSERT_TRUE(menu_item);
  const auto item_frame = pax::value_point(attribute(textedit, sim::ax::element(textedit, *menu_item), "AXPosition"));
  ASSERT_TRUE(item_frame);
  person({{{"click", {item_frame->x + 10, item_frame->y + 5}}}});
  EXPECT_EQ(value_of(textedit, font), "Menlo");
  EXPECT_FALSE(sim::ax::find(textedit, "AXMenuItem", "Menlo"));  // the menu closed

  person({{{"type", "!"}}});
  EXPECT_EQ(value_of(textedit, area), text + "!");
  EXPECT_EQ(focus_of(textedit), area);
  const auto after = seen();
  EXPECT_EQ(after.front, before.front);
  EXPECT_EQ(after.key, before.key);
}

TEST_F(Person, ActivateBringsTheApplicationForwardAndLeavesThePointer) {
  const pid_t safari = pid_of("com.apple.Safari");
  const auto before = seen();
  person({{{"activate", "com.apple.Safari"}}});
  const auto after = seen();
  EXPECT_EQ(after.pointer, before.pointer);
  EXPECT_EQ(after.front, safari);
  EXPECT_EQ(after.key, key(safari, window_titled("Start Page")));
}

// The person's keys reach the focused element of the front application as the keyboard's would:
// a shifted key types its symbol, Return a new line, a shortcut nothing; Escape closes an open
// pop-up menu without choosing.
TEST_F(Person, KeysReachTheFocusedElementAndEscapeClosesAMenu) {
  const pid_t textedit = pid_of("com.apple.TextEdit");
  const auto area = *sim::ax::find(textedit, "AXTextArea");
  const auto font = *sim::ax::find(textedit, "AXPopUpButton", "Font");
  const auto text = value_of(textedit, area);
  const auto font_before = value_of(textedit, font);
  const auto before = seen();

  person({{{"key", "shift+1"}}, {{"key", "return"}}, {{"key", "k"}}, {{"key", "cmd+shift+k"}}});
  EXPECT_EQ(value_of(textedit, area), text + "!\nk");

  person({{{"click", {246, 162}}}});
  ASSERT_TRUE(sim::ax::find(textedit, "AXMenuItem", "Menlo"));
  person({{{"key", "escape"}}});
  EXPECT_FALSE(sim::ax::find(textedit, "AXMenuItem", "Menlo"));
  EXPECT_EQ(value_of(textedit, font), font_before);
  EXPECT_EQ(value_of(textedit, area), text + "!\nk");

  const auto after = seen();
  EXPECT_EQ(after.front, before.front);
  EXPECT_EQ(after.key, before.key);
  EXPECT_EQ(focus_of(textedit), area);
  EXPECT_EQ(ok({{"op", "world"}})["held"], json::parse(R"({"buttons": [], "keys": []})"));
}

// A click on a control leaves the keyboard focus where it was; with no focused element, typing
// changes no value.
TEST_F(Person, TypingGoesOnlyToTheFocusedTextElement) {
  const pid_t textedit = pid_of("com.apple.TextEdit");
  const auto area = *sim::ax::find(textedit, "AXTextArea");
  const auto text = value_of(textedit, area);
  person({{{"click", {370, 162}}}, {{"type", "zz"}}});  // the checkbox takes no focus
  EXPECT_EQ(value_of(textedit, area), text + "zz");
  pax::set_attribute_value(sim::ax::element(textedit, area), "AXFocused", pax::boolean(false));
  person({{{"type", "yy"}}});
  EXPECT_EQ(value_of(textedit, area), text + "zz");
}

// A wait runs on the platform clock: the steps after it wait for the clock, not for real time.
TEST_F(Person, WaitHoldsTheNextStepsOnThePlatformClock) {
  using namespace std::chrono_literals;
  auto manual = clock::install_manual(clock::Instant{} + 1h);
  std::thread person_thread([] { person({{{"wait_ms", 5000}}, {{"move", {1, 2}}}}); });
  while (manual->waiters() == 0) std::this_thread::yield();
  EXPECT_NE(seen().pointer, json::array({1, 2}));
  manual->advance(5s);
  person_thread.join();
  EXPECT_EQ(seen().pointer, json::array({1, 2}));
  clock::uninstall_manual();
}

}  // namespace
}  // namespace platform::sim::control
