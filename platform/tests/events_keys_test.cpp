// Keys delivered to a simulated application type into the focused text element of its key window.
#include <gtest/gtest.h>

#include <string>
#include <vector>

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

Event key(EventType t, std::uint16_t code, std::uint64_t flags = 0, std::u16string_view text = {}) {
  auto e = *create_keyboard(nullptr, code, t != type::KEY_UP);
  e.type = t;
  e.flags = flags;
  set_unicode_string(e, text);
  return e;
}
Event down(std::uint16_t code, std::uint64_t flags = 0) { return key(type::KEY_DOWN, code, flags); }

std::string value_of(pid_t pid, sim::ax::Token token) {
  pax::Ref out;
  pax::copy_attribute_value(sim::ax::element(pid, token), "AXValue", out);
  return pax::string_utf8(out).value_or("(none)");
}

class Keys : public ::testing::Test {
 protected:
  void SetUp() override { world::reset(); }
  void TearDown() override { world::reset(); }
};

// TextEdit, in the background of nothing in particular, gets keys on the process route; its text
// area holds the focus with the caret at the end of its value.
TEST_F(Keys, TextAreaTypesByTheUsLayout) {
  const std::string start = "Hello, world.\nThis is a plain text document.";
  Event repeat = down(12);
  repeat.fields[field::KEYBOARD_AUTOREPEAT] = 1;
  struct Case {
    const char* name;
    std::vector<Event> events;
    std::string expected;
  };
  const std::vector<Case> cases{
      {"letter", {down(12)}, start + "q"},
      {"shift gives capitals and symbols", {down(12, flag::SHIFT), down(18, flag::SHIFT), down(39, flag::SHIFT)}, start + "Q!\""},
      {"unicode string wins over the key code", {key(type::KEY_DOWN, 0, 0, u"e\u0301\U0001F1EB\U0001F1F7")}, start + "e\u0301\U0001F1EB\U0001F1F7"},
      {"return and tab", {down(36), down(48), key(type::KEY_DOWN, 36, 0, u"\r")}, start + "\n\t\n"},
      {"delete takes a surrogate pair whole", {key(type::KEY_DOWN, 0, 0, u"x\U0001F600"), down(51), down(51)}, start},
      {"command-a then a key replaces all", {down(0, flag::COMMAND), down(6, flag::SHIFT)}, "Z"},
      {"command-a then delete empties", {down(0, flag::COMMAND), down(51)}, ""},
      {"autorepeat types again", {down(12), repeat, repeat}, start + "qqq"},
      {"key ups, flags changes and other shortcuts type nothing",
       {key(type::KEY_UP, 12), key(type::FLAGS_CHANGED, 56, flag::SHIFT), down(8, flag::COMMAND), down(12, flag::CONTROL)},
       start},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    world::reset();
    const pid_t textedit = pid_of("com.apple.TextEdit");
    const auto area = *sim::ax::find(textedit, "AXTextArea");
    for (const auto& e : c.events) sim::events::deliver_to_pid(textedit, e);
    EXPECT_EQ(value_of(textedit, area), c.expected);
  }
}

// In a field Return and Tab type nothing; the field keeps its one line.
TEST_F(Keys, FieldTakesNoNewlineOrTab) {
  const pid_t safari = pid_of("com.apple.Safari");
  const auto address = *sim::ax::find(safari, "AXTextField");
  Event click = *create_mouse(nullptr, type::LEFT_MOUSE_DOWN, {600, 80}, MouseButton::Left);
  click.window_server_fields[field::WINDOW_SERVER_WINDOW] = window_titled("Start Page");
  sim::events::deliver_to_pid(safari, click);
  click.type = type::LEFT_MOUSE_UP;
  sim::events::deliver_to_pid(safari, click);
  const auto before = value_of(safari, address);
  for (const auto& e : {down(36), down(48), key(type::KEY_DOWN, 36, 0, u"\r"), key(type::KEY_DOWN, 48, 0, u"\t")})
    sim::events::deliver_to_pid(safari, e);
  EXPECT_EQ(value_of(safari, address), before);
  sim::events::deliver_to_pid(safari, down(12));
  EXPECT_EQ(value_of(safari, address), before + "q");  // it did hold the focus
}

}  // namespace
}  // namespace platform::events
