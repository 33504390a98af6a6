// Clicks delivered to a simulated application press its buttons and place the caret.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "../sim/ax/state.h"
#include "../sim/events/routes.h"
#include "platform/ax.h"
#include "platform/events.h"
#include "platform/world.h"
#include "support/world_lookup.h"

namespace platform::events {
namespace {

using platform::testing::pid_of;
using platform::testing::window_titled;
namespace pax = platform::ax;

Event mouse(EventType t, Point at, std::int64_t click_state, WindowNumber window) {
  auto e = *create_mouse(nullptr, t, at, MouseButton::Left);
  e.fields[field::MOUSE_CLICK_STATE] = click_state;
  e.window_server_fields[field::WINDOW_SERVER_WINDOW] = window;
  return e;
}

Rect frame_of(pid_t pid, sim::ax::Token token) {
  return world::read([&](const world::World& w) { return *ax_tree::global_frame(w, *ax_tree::app_of(w, pid), token); });
}
Point centre(const Rect& r) { return {r.x + r.width / 2, r.y + r.height / 2}; }

std::string value_of(pid_t pid, sim::ax::Token token) {
  pax::Ref out;
  pax::copy_attribute_value(sim::ax::element(pid, token), "AXValue", out);
  if (auto n = pax::number_i64(out)) return std::to_string(n->value);
  return pax::string_utf8(out).value_or("(none)");
}

class Pointer : public ::testing::Test {
 protected:
  void SetUp() override { world::reset(); }
  void TearDown() override { world::reset(); }
};

// TextEdit's "Wrap" checkbox (checked) toggles only for a down and up with one click state on it.
TEST_F(Pointer, DownAndUpWithOneClickStatePressACheckbox) {
  struct Step {
    EventType type;
    int click_state;
    bool on_box;  // else on the text area of the same window
  };
  struct Case {
    const char* name;
    std::vector<Step> steps;
    std::string expected;
  };
  const auto D = type::LEFT_MOUSE_DOWN, U = type::LEFT_MOUSE_UP;
  const std::vector<Case> cases{
      {"click", {{D, 1, true}, {U, 1, true}}, "0"},
      {"double click presses twice", {{D, 1, true}, {U, 1, true}, {D, 2, true}, {U, 2, true}}, "1"},
      {"down alone", {{D, 1, true}}, "1"},
      {"up with another click state", {{D, 1, true}, {U, 2, true}}, "1"},
      {"released off the checkbox", {{D, 1, true}, {U, 1, false}}, "1"},
      {"pressed elsewhere, released on it", {{D, 1, false}, {U, 1, true}}, "1"},
      {"up alone", {{U, 1, true}}, "1"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    world::reset();
    const pid_t textedit = pid_of("com.apple.TextEdit");
    const WindowNumber window = window_titled("Untitled");
    const auto box = *sim::ax::find(textedit, "AXCheckBox", "Wrap");
    const auto area = *sim::ax::find(textedit, "AXTextArea");
    for (const auto& s : c.steps)
      sim::events::deliver_to_pid(textedit, mouse(s.type, centre(frame_of(textedit, s.on_box ? box : area)), s.click_state, window));
    EXPECT_EQ(value_of(textedit, box), c.expected);
  }
}

// The same click on the global stream presses it too; the primer pair far outside the window
// presses nothing and leaves no press waiting for a release.
TEST_F(Pointer, GlobalStreamPressesAndThePrimerHitsNothing) {
  const pid_t textedit = pid_of("com.apple.TextEdit");
  const WindowNumber window = window_titled("Untitled");
  const auto box = *sim::ax::find(textedit, "AXCheckBox", "Wrap");
  const auto at = centre(frame_of(textedit, box));
  post(mouse(type::LEFT_MOUSE_DOWN, at, 1, window));
  post(mouse(type::LEFT_MOUSE_UP, at, 1, window));
  EXPECT_EQ(value_of(textedit, box), "0");

  const auto bounds = world::read([&](const world::World& w) { return world::find_window(w, window)->bounds; });
  const Point far{bounds.x - 10000, bounds.y - 10000};
  sim::events::deliver_to_pid(textedit, mouse(type::LEFT_MOUSE_DOWN, at, 1, window));
  sim::events::deliver_to_pid(textedit, mouse(type::LEFT_MOUSE_DOWN, far, 0, window));
  sim::events::deliver_to_pid(textedit, mouse(type::LEFT_MOUSE_UP, far, 0, window));
  sim::events::deliver_to_pid(textedit, mouse(type::LEFT_MOUSE_UP, at, 1, window));
  EXPECT_EQ(value_of(textedit, box), "0");
  EXPECT_FALSE(world::read([](const world::World& w) { return w.pending_click.has_value(); }));
}

// A click in a text area puts the caret under the point (lines 16 points high, characters 8 wide);
// below the last line, at the end.
TEST_F(Pointer, ClickInATextAreaPlacesTheCaret) {
  struct Case {
    double column, line;
    std::string expected;
  };
  const std::vector<Case> cases{
      {3, 1, "Hello, world.\nThiXs is a plain text document."},
      {0, 0, "XHello, world.\nThis is a plain text document."},
      {60, 0, "Hello, world.X\nThis is a plain text document."},
      {2, 20, "Hello, world.\nThis is a plain text document.X"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.expected);
    world::reset();
    const pid_t textedit = pid_of("com.apple.TextEdit");
    const WindowNumber window = window_titled("Untitled");
    const auto area = *sim::ax::find(textedit, "AXTextArea");
    const auto f = frame_of(textedit, area);
    const Point at{f.x + c.column * 8 + 1, f.y + c.line * 16 + 4};
    sim::events::deliver_to_pid(textedit, mouse(type::LEFT_MOUSE_DOWN, at, 1, window));
    sim::events::deliver_to_pid(textedit, mouse(type::LEFT_MOUSE_UP, at, 1, window));
    auto key = *create_keyboard(nullptr, 7, true);
    set_unicode_string(key, u"X");
    sim::events::deliver_to_pid(textedit, key);
    EXPECT_EQ(value_of(textedit, area), c.expected);
  }
}

}  // namespace
}  // namespace platform::events
