// What applications of the default desktop do when accessibility acts on them: rows scroll, values
// step, menus open and pick, the keyboard focus moves; and the log of those actions and writes,
// which keeps only its newest entries. The person's pointer, front application and key window
// stay as they were: every application acted on here is in the background, or the front one
// acted on without activation.
#include <gtest/gtest.h>

#include <algorithm>

#include <nlohmann/json.hpp>
#include <string>
#include <vector>

#include "platform/ax.h"
#include "platform/sim_control.h"
#include "platform/world.h"
#include "support/world_lookup.h"

namespace platform::ax {
namespace {

using platform::testing::pid_of;

namespace sim = platform::sim::ax;
using nlohmann::json;

json control(const json& request) {
  return json::parse(platform::sim::control::answer(request.dump()));
}

json person() {
  const auto w = control({{"op", "world"}})["ok"];
  return {w["pointer"], w["front"], w["key_window"]};
}

class AxEffects : public ::testing::Test {
 protected:
  void SetUp() override {
    world::reset();
    before_ = person();
  }
  void TearDown() override {
    EXPECT_EQ(person(), before_) << "the person's pointer, front application or key window moved";
    world::reset();
  }
  Ref read(const Ref& element, std::string_view name) {
    Ref v;
    EXPECT_EQ(copy_attribute_value(element, name, v), SUCCESS) << name;
    return v;
  }
  std::vector<std::string> titles(const Ref& list) {
    std::vector<std::string> out;
    for (std::int64_t i = 0; i < array_count(list); ++i) {
      Ref row = array_at(list, i);
      Ref children = read(row, "AXChildren");
      Ref text = read(array_at(read(array_at(children, 0), "AXChildren"), 0), "AXValue");
      out.push_back(string_utf8(text).value_or("?"));
    }
    return out;
  }
  // The item of the menu open on `owner`; empty when none is open or it lacks the item.
  Ref item(const Ref& owner, std::string_view title) {
    Ref children;
    copy_attribute_value(owner, "AXChildren", children);
    for (std::int64_t i = 0; i < array_count(children); ++i) {
      Ref menu = array_at(children, i), role, items;
      copy_attribute_value(menu, "AXRole", role);
      if (string_utf8(role) != "AXMenu") continue;
      copy_attribute_value(menu, "AXChildren", items);
      for (std::int64_t j = 0; j < array_count(items); ++j) {
        Ref t;
        copy_attribute_value(array_at(items, j), "AXTitle", t);
        if (string_utf8(t) == title) return array_at(items, j);
      }
    }
    return nullptr;
  }
  json before_;
};

TEST_F(AxEffects, FinderRowsScrollByPagesAndIntoView) {
  const pid_t finder = pid_of("com.apple.finder");
  const Ref outline = sim::element(finder, *sim::find(finder, "AXOutline"));
  const auto first = titles(read(outline, "AXVisibleRows"));
  ASSERT_FALSE(first.empty());
  EXPECT_EQ(first.front(), "Report 1.pdf");
  ASSERT_EQ(perform_action(outline, "AXScrollDownByPage"), SUCCESS);
  const auto paged = titles(read(outline, "AXVisibleRows"));
  EXPECT_NE(paged.front(), first.front());
  EXPECT_EQ(std::find(paged.begin(), paged.end(), first.front()), paged.end()) << "a whole page on";
  // Paging far past the end stops at the last row.
  for (int i = 0; i < 10; ++i) ASSERT_EQ(perform_action(outline, "AXScrollDownByPage"), SUCCESS);
  EXPECT_EQ(titles(read(outline, "AXVisibleRows")).back(), "Report 36.pdf");
  // The first row scrolls back into view.
  const Ref rows = read(outline, "AXRows");
  ASSERT_EQ(perform_action(array_at(rows, 0), "AXScrollToVisible"), SUCCESS);
  EXPECT_EQ(titles(read(outline, "AXVisibleRows")).front(), "Report 1.pdf");
}

TEST_F(AxEffects, MenusOpenPickAndCloseInTheirOwnWindows) {
  const pid_t textedit = pid_of("com.apple.TextEdit");
  const Ref area = sim::element(textedit, *sim::find(textedit, "AXTextArea"));
  const auto windows = [] { return world::read([](const world::World& w) { return w.windows.size(); }); };
  const auto count = windows();
  ASSERT_EQ(perform_action(area, "AXShowMenu"), SUCCESS);
  EXPECT_EQ(windows(), count + 1) << "the contextual menu shows in a window of its own";
  const Ref paste = item(area, "Paste");
  ASSERT_TRUE(paste);
  ASSERT_EQ(perform_action(paste, "AXPress"), SUCCESS);
  EXPECT_EQ(windows(), count);
  EXPECT_FALSE(item(area, "Paste"));
  EXPECT_TRUE(string_utf8(read(area, "AXValue"))->starts_with("Hello")) << "no pop-up value written into the text";

  // A pop-up button's item picks its value; a cancel leaves it.
  const Ref font = sim::element(textedit, *sim::find(textedit, "AXPopUpButton", "Font"));
  ASSERT_EQ(perform_action(font, "AXShowMenu"), SUCCESS);
  ASSERT_EQ(perform_action(item(font, "Times"), "AXCancel"), SUCCESS);
  EXPECT_EQ(string_utf8(read(font, "AXValue")), "Helvetica");
  EXPECT_EQ(windows(), count);
  ASSERT_EQ(perform_action(font, "AXPress"), SUCCESS);
  ASSERT_EQ(perform_action(item(font, "Menlo"), "AXPress"), SUCCESS);
  EXPECT_EQ(string_utf8(read(font, "AXValue")), "Menlo");
  EXPECT_EQ(windows(), count);
}

TEST_F(AxEffects, WritesChangeOnlyWhatIsSettable) {
  const pid_t notes = pid_of("com.apple.Notes");
  const pid_t terminal = pid_of("com.apple.Terminal");
  const Ref app = create_application(notes);
  const Ref text = sim::element(notes, *sim::find(notes, "AXTextArea"));
  // Focus moves within the background application, and the front one keeps its own.
  const Ref table = sim::element(notes, *sim::find(notes, "AXTable"));
  ASSERT_EQ(set_attribute_value(table, "AXFocused", boolean(true)), SUCCESS);
  EXPECT_TRUE(equal(read(app, "AXFocusedUIElement"), table));
  ASSERT_EQ(set_attribute_value(text, "AXValue", string("Tea")), SUCCESS);
  EXPECT_EQ(string_utf8(read(text, "AXValue")), "Tea");
  // A shell's text is not settable: the write is refused and nothing changes.
  const Ref shell = sim::element(terminal, *sim::find(terminal, "AXTextArea"));
  const auto was = string_utf8(read(shell, "AXValue"));
  EXPECT_EQ(set_attribute_value(shell, "AXValue", string("rm")), FAILURE);
  EXPECT_EQ(set_attribute_value(shell, "AXSelectedText", string("rm")), FAILURE);
  EXPECT_EQ(string_utf8(read(shell, "AXValue")), was);
  // Selected text in UTF-16 units: an emoji is two.
  ASSERT_EQ(set_attribute_value(text, "AXValue", string("a\xF0\x9F\x98\x80z")), SUCCESS);
  ASSERT_EQ(set_attribute_value(text, "AXSelectedTextRange", value(Range{1, 2})), SUCCESS);
  EXPECT_EQ(string_utf8(read(text, "AXSelectedText")), "\xF0\x9F\x98\x80");
  ASSERT_EQ(set_attribute_value(text, "AXSelectedText", string("b")), SUCCESS);
  EXPECT_EQ(string_utf8(read(text, "AXValue")), "abz");
  EXPECT_EQ(value_range(read(text, "AXSelectedTextRange")), (Range{2, 0}));

  const auto log = sim::journal(0);
  ASSERT_GE(log.size(), 6u);
  const auto& last = log.back();
  EXPECT_EQ(last.name, "AXSelectedText");
  EXPECT_EQ(last.pid, notes);
  EXPECT_EQ(last.window, *sim::focused_window(notes));
  EXPECT_EQ(log[log.size() - 4].status, FAILURE) << "refused writes are logged with their status";
}

TEST_F(AxEffects, TheLogKeepsItsNewestEntriesAndSaysHowManyWentMissing) {
  const pid_t textedit = pid_of("com.apple.TextEdit");
  const Ref wrap = sim::element(textedit, *sim::find(textedit, "AXCheckBox", "Wrap"));
  const auto start = control({{"op", "events"}, {"since", 0}})["ok"]["next"].get<std::uint64_t>();
  for (int i = 0; i < 4100; ++i) ASSERT_EQ(perform_action(wrap, "AXPress"), SUCCESS);
  const auto reply = control({{"op", "events"}, {"since", start}})["ok"];
  const auto& events = reply["events"];
  ASSERT_EQ(events.size(), 4096u);
  EXPECT_EQ(reply["lost"], 4);
  EXPECT_EQ(events.front()["seq"], start + 4);
  EXPECT_EQ(reply["next"], start + 4100);
  EXPECT_EQ(events.back(), (json{{"seq", start + 4099},
                                 {"route", "ax"},
                                 {"pid", textedit},
                                 {"window", *sim::focused_window(textedit)},
                                 {"action", "AXPress"},
                                 {"status", 0}}));
  // Within what is kept nothing is lost.
  const auto tail = control({{"op", "events"}, {"since", start + 4098}})["ok"];
  EXPECT_EQ(tail["events"].size(), 2u);
  EXPECT_EQ(tail["lost"], 0);
}

}  // namespace
}  // namespace platform::ax
