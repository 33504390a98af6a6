// Element actions through accessibility on a small simulated desktop whose window is in the
// background: what each does to the application, when it answers not done so that the input side
// falls back, its refusals word for word, and that the person's pointer, front application and key
// window never move.
#include "macos/ax/actions.h"

#include <gtest/gtest.h>

#include <chrono>
#include <limits>
#include <string>
#include <vector>

#include "macos/ax/text_match.h"
#include "platform/ax.h"
#include "platform/sim_control.h"
#include "platform/world.h"
#include "support/sim_scene.h"
#include "support/ticker.h"

namespace {

using namespace std::chrono_literals;
using macos::ax::Element;
using macos::ax::Live;
using macos::ax_actions::Outcome;
namespace acts = macos::ax_actions;
namespace pax = platform::ax;
namespace psa = platform::sim::ax;

constexpr pid_t APP = 10'000'001;

// The application acted on is behind another one, which holds the front and the key window.
constexpr const char* SCENE = R"({
  "displays": [{"id": 1, "bounds": [0, 0, 1440, 900], "main": true}],
  "applications": [
    {"name": "Front", "bundle_id": "com.example.front", "pid": 10000002},
    {"name": "Forms", "bundle_id": "com.example.forms", "pid": 10000001}],
  "windows": [
    {"owner": "com.example.front", "number": 1001, "title": "Front", "bounds": [0, 24, 1440, 800]},
    {"owner": "com.example.forms", "number": 1002, "title": "Form", "bounds": [100, 80, 600, 500],
     "tree": {"children": [
       {"role": "AXButton", "title": "OK", "frame": [110, 90, 80, 20], "actions": ["AXPress"]},
       {"role": "AXButton", "title": "Off", "enabled": false, "frame": [200, 90, 80, 20], "actions": ["AXPress"]},
       {"role": "AXTextField", "title": "Name", "value": "caf\u00e9 x \ud83d\ude00 x", "settable": ["AXValue"],
        "frame": [110, 120, 200, 20], "actions": ["AXPress", "AXConfirm"]},
       {"role": "AXTextArea", "title": "Log", "value": "read only", "frame": [110, 150, 200, 20]},
       {"role": "AXCheckBox", "title": "Bold", "value": true, "settable": ["AXValue"], "frame": [110, 180, 80, 20],
        "actions": ["AXPress"]},
       {"role": "AXSlider", "title": "Volume", "value": 5, "settable": ["AXValue"], "frame": [110, 210, 200, 20],
        "actions": ["AXIncrement", "AXDecrement"]},
       {"role": "AXIncrementor", "title": "Count", "value": 1, "frame": [320, 210, 20, 20],
        "actions": ["AXIncrement", "AXPress"]},
       {"role": "AXPopUpButton", "title": "Size", "value": "Small", "frame": [110, 240, 120, 20],
        "actions": ["AXShowMenu"], "children": [{"role": "AXMenu", "children": [
          {"role": "AXMenuItem", "title": "Small", "actions": ["AXPress", "AXCancel"]},
          {"role": "AXMenuItem", "title": "Large", "actions": ["AXPress", "AXCancel"]}]}]},
       {"role": "AXScrollArea", "title": "Files", "frame": [100, 300, 600, 100],
        "actions": ["AXScrollDownByPage", "AXScrollUpByPage"], "children": [
         {"role": "AXOutline", "frame": [100, 300, 600, 500], "actions": ["AXScrollDownByPage", "AXScrollUpByPage"],
          "children": [
           {"repeat": 20, "step": [0, 25], "element": {"role": "AXRow", "title": "Row {i}", "frame": [100, 300, 600, 25],
            "actions": ["AXScrollToVisible"]}}]},
         {"role": "AXGroup", "children": [{"role": "AXGroup", "children": [{"role": "AXGroup", "children": [
           {"role": "AXGroup", "children": [{"role": "AXGroup", "children": [{"role": "AXGroup", "children": [
             {"role": "AXGroup", "children": [{"role": "AXButton", "title": "Deep", "actions": ["AXPress"]}]}]}]}]}]}]}]}]}]}}],
  "front": "com.example.front"
})";

// What the person sees as theirs: pointer, front application, key window.
nlohmann::json person() {
  auto world = nlohmann::json::parse(platform::sim::control::answer(R"({"op": "world"})"));
  return {world["ok"]["pointer"], world["ok"]["front"], world["ok"]["key_window"]};
}

class AxActions : public testing_support::SimScene {
 protected:
  void SetUp() override {
    open_scene(SCENE, "ax-actions");
    before_ = person();
    since_ = next_seq();
  }
  void TearDown() override {
    EXPECT_EQ(person(), before_) << "the person's pointer, front application or key window moved";
    psa::set_missing(pax::TEXT_MARKER_RANGE_CREATE, false);
    macos::ax::reset_text_marker_range_create();
    close_scene();
  }

  static std::uint64_t next_seq() {
    const auto all = psa::journal(0);
    return all.empty() ? 1 : all.back().seq + 1;
  }
  // The accessibility actions and writes made since the test began, by name.
  std::vector<std::string> journal() const {
    std::vector<std::string> out;
    for (const auto& e : psa::journal(since_)) out.push_back(e.name);
    return out;
  }

  static psa::Token token(std::string_view role, std::string_view title = {}) {
    const auto found = psa::find(APP, role, title);
    EXPECT_TRUE(found) << role << " " << title;
    return found.value_or(0);
  }
  static Live live(std::string_view role, std::string_view title = {}) {
    return Live::of(*Element::checked(psa::element(APP, token(role, title))));
  }
  static pax::Ref attribute(std::string_view role, std::string_view title, std::string_view name) {
    pax::Ref v;
    EXPECT_EQ(pax::copy_attribute_value(psa::element(APP, token(role, title)), name, v), pax::SUCCESS) << name;
    return v;
  }
  static std::string text(std::string_view role, std::string_view title, std::string_view name) {
    return pax::string_utf8(attribute(role, title, name)).value_or("?");
  }
  static pax::Range selection(std::string_view role, std::string_view title) {
    return pax::value_range(attribute(role, title, "AXSelectedTextRange")).value_or(pax::Range{-1, -1});
  }
  static std::vector<std::string> visible_rows() {
    std::vector<std::string> out;
    const auto rows = attribute("AXOutline", "", "AXVisibleRows");
    for (std::int64_t i = 0; i < pax::array_count(rows); ++i) {
      pax::Ref title;
      pax::copy_attribute_value(pax::array_at(rows, i), "AXTitle", title);
      out.push_back(pax::string_utf8(title).value_or("?"));
    }
    return out;
  }
  static void knob_status(psa::Token t, std::string_view name, pax::Status status) {
    psa::Knob k;
    k.status = status;
    ASSERT_TRUE(psa::set_knob(APP, t, name, k));
  }

  nlohmann::json before_;
  std::uint64_t since_ = 0;
};

TEST(MatchingRange, CountsUtf16UnitsOnCharacterBoundaries) {
  using macos::text::matching_range;
  using macos::text::Utf16Range;
  struct Case {
    std::string value, text;
    std::optional<std::string> prefix, suffix;
    Utf16Range want;
  };
  const Case cases[] = {
      {"abc\xC3\xA9", "\xC3\xA9", {}, {}, {3, 1}},                // an accented letter after three ASCII letters
      {"a\xF0\x9F\x98\x80", "\xF0\x9F\x98\x80", {}, {}, {1, 2}},  // an emoji counts two units
      {"\xF0\x9F\x98\x80x", "x", {}, {}, {2, 1}},
      {"ab ab ab", "ab", std::string("ab "), {}, {3, 2}},         // the first candidate has too little before it
      {"ab ab ab", "ab", {}, std::string(" ab "), {0, 2}},
      {"x1 x2 x1", "x1", std::string(" x2 "), {}, {6, 2}},
      {"Hello", "", {}, {}, {0, 0}},
  };
  for (const auto& c : cases) {
    auto got = matching_range(c.value, c.text, c.prefix, c.suffix);
    ASSERT_TRUE(got) << c.value << " / " << c.text << ": " << got.error().context;
    EXPECT_EQ(*got, c.want) << c.value << " / " << c.text;
  }
  // Never inside a character: the second byte of "é" does not start a match of its own bytes.
  EXPECT_FALSE(matching_range("\xC3\xA9", "\xA9", {}, {}));
  EXPECT_FALSE(matching_range("", "", {}, {})) << "an empty value has no boundary";

  auto missing = matching_range("Hello", "hello", {}, {});
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error().code, error::Code::BadParams);
  EXPECT_EQ(missing.error().context,
            "The element's value has no exact, case-sensitive match for \"hello\"; read its value in the tree and pass "
            "the text as it appears");
  EXPECT_EQ(matching_range("a", "b\"\n", std::string("p\\"), std::string("s")).error().context,
            "The element's value has no exact, case-sensitive match for \"b\\\"\\n\" with prefix \"p\\\\\" and suffix "
            "\"s\"; read its value in the tree and pass the text as it appears");
  // Every control character is escaped, DEL and the C1 controls included; other characters stay.
  struct Quoting {
    std::string text, literal;
  };
  const Quoting quotings[] = {
      {std::string("a\0b", 3), R"("a\0b")"},
      {"\x01\t\r\x1f", R"("\u{1}\t\r\u{1f}")"},
      {"x\x7f", R"("x\u{7f}")"},
      {"\xC2\x80 \xC2\x85 \xC2\x9F", R"("\u{80} \u{85} \u{9f}")"},
      {"\xC2\xA0\xC3\xA9", "\"\xC2\xA0\xC3\xA9\""},  // a no-break space and an accented letter
  };
  for (const auto& q : quotings) {
    EXPECT_EQ(matching_range("a", q.text, {}, {}).error().context,
              "The element's value has no exact, case-sensitive match for " + q.literal +
                  "; read its value in the tree and pass the text as it appears")
        << q.literal;
  }
  EXPECT_TRUE(matching_range("a", "b", {}, std::string("s")).error().context.find("for \"b\" with suffix \"s\";") !=
              std::string::npos);
}

TEST_F(AxActions, ClickChoosesTheActionTheRoleStandsFor) {
  EXPECT_EQ(*acts::click(live("AXButton", "OK"), actions::Button::Left), Outcome::Done);
  EXPECT_EQ(*acts::click(live("AXButton", "Off"), actions::Button::Left), Outcome::NotDone) << "disabled";
  EXPECT_EQ(*acts::click(live("AXTextField", "Name"), actions::Button::Left), Outcome::NotDone)
      << "a text field lists AXPress, but a click there places the caret";
  EXPECT_EQ(*acts::click(live("AXButton", "OK"), actions::Button::Middle), Outcome::NotDone);
  // A stepper takes only AXIncrement although it lists AXPress.
  EXPECT_EQ(*acts::click(live("AXIncrementor", "Count"), actions::Button::Left), Outcome::Done);
  EXPECT_EQ(pax::number_i64(attribute("AXIncrementor", "Count", "AXValue"))->value, 2);
  // A pop-up button without AXPress opens its menu through AXShowMenu; an item then picks.
  EXPECT_EQ(*acts::click(live("AXPopUpButton", "Size"), actions::Button::Left), Outcome::Done);
  EXPECT_EQ(*acts::click(live("AXMenuItem", "Large"), actions::Button::Left), Outcome::Done);
  EXPECT_EQ(text("AXPopUpButton", "Size", "AXValue"), "Large");
  EXPECT_FALSE(psa::find(APP, "AXMenuItem", "Large")) << "the menu closed";
  // Right: the contextual menu, where the element has one.
  EXPECT_EQ(*acts::click(live("AXPopUpButton", "Size"), actions::Button::Right), Outcome::Done);
  EXPECT_TRUE(psa::find(APP, "AXMenuItem", "Large"));
  EXPECT_EQ(*acts::click(live("AXButton", "OK"), actions::Button::Right), Outcome::NotDone);

  // A button without "AXEnabled" is tried.
  ASSERT_TRUE(psa::set_attribute(APP, token("AXButton", "Off"), "AXEnabled", nullptr));
  EXPECT_EQ(*acts::click(live("AXButton", "Off"), actions::Button::Left), Outcome::Done);

  EXPECT_EQ(journal(), (std::vector<std::string>{"AXPress", "AXIncrement", "AXShowMenu", "AXPress", "AXShowMenu", "AXPress"}));
}

TEST_F(AxActions, ClickTogglesACheckboxWhicheverKindItsValueIs) {
  // "Bold" holds a boolean and keeps holding one; a number toggles between 1 and 0.
  for (const nlohmann::json want : {false, true}) {
    EXPECT_EQ(*acts::click(live("AXCheckBox", "Bold"), actions::Button::Left), Outcome::Done);
    EXPECT_EQ(live("AXCheckBox", "Bold").value("AXValue")->value_or(nullptr), want);
  }
  ASSERT_TRUE(psa::set_attribute(APP, token("AXCheckBox", "Bold"), "AXValue", pax::number(std::int64_t{1})));
  EXPECT_EQ(*acts::click(live("AXCheckBox", "Bold"), actions::Button::Left), Outcome::Done);
  EXPECT_EQ(live("AXCheckBox", "Bold").value("AXValue")->value_or(nullptr), 0);
}

TEST_F(AxActions, ClickFailuresFallBackUnlessThePermissionIsMissing) {
  knob_status(token("AXButton", "OK"), "AXPress", pax::CANNOT_COMPLETE);
  EXPECT_EQ(*acts::click(live("AXButton", "OK"), actions::Button::Left), Outcome::NotDone);
  knob_status(token("AXButton", "OK"), "AXPress", pax::API_DISABLED);
  auto denied = acts::click(live("AXButton", "OK"), actions::Button::Left);
  ASSERT_FALSE(denied);
  EXPECT_EQ(denied.error().code, error::Code::PermissionDenied);
  EXPECT_EQ(denied.error().context, "Accessibility permission is not granted");
}

TEST_F(AxActions, PerformActionOnlyByItsExactListedName) {
  ASSERT_TRUE(acts::perform_action(live("AXSlider", "Volume"), "AXIncrement"));
  EXPECT_EQ(pax::number_i64(attribute("AXSlider", "Volume", "AXValue"))->value, 6);
  ASSERT_TRUE(psa::set_attribute(APP, token("AXSlider", "Volume"), "AXMinValue", pax::number(std::int64_t{6})));
  ASSERT_TRUE(acts::perform_action(live("AXSlider", "Volume"), "AXDecrement"));
  EXPECT_EQ(pax::number_i64(attribute("AXSlider", "Volume", "AXValue"))->value, 6) << "kept within its minimum";
  auto wrong = acts::perform_action(live("AXSlider", "Volume"), "axincrement");
  ASSERT_FALSE(wrong);
  EXPECT_EQ(wrong.error().code, error::Code::Unsupported);
  EXPECT_EQ(wrong.error().context, "The element does not list accessibility action axincrement");
  EXPECT_EQ(journal(), (std::vector<std::string>{"AXIncrement", "AXDecrement"}));
}

TEST_F(AxActions, ScrollWholePagesOnTheNearestScrollArea) {
  const Live row = live("AXRow", "Row 1");
  const auto first = visible_rows();
  ASSERT_EQ(first.front(), "Row 1");
  EXPECT_EQ(*acts::scroll(row, actions::Direction::Down, 2.004, {}), Outcome::Done);
  EXPECT_EQ(visible_rows().front(), "Row 9") << "two pages of 100 points, rows of 25";
  // Amounts that are no whole number of pages, or less than one, are scrolled otherwise.
  for (double amount : {2.02, 0.5, -1.0, 1.5, std::numeric_limits<double>::quiet_NaN()})
    EXPECT_EQ(*acts::scroll(row, actions::Direction::Down, amount, {}), Outcome::NotDone) << amount;
  EXPECT_EQ(*acts::scroll(row, actions::Direction::Left, 1, {}), Outcome::NotDone) << "the area lists no such page";
  EXPECT_EQ(*acts::scroll(live("AXButton", "Deep"), actions::Direction::Down, 1, {}), Outcome::NotDone)
      << "the scroll area is more than 7 levels up";
  EXPECT_EQ(*acts::scroll(live("AXButton", "OK"), actions::Direction::Down, 1, {}), Outcome::NotDone) << "no scroll area";

  // The row scrolls into view first, then the pages go on from there.
  EXPECT_EQ(*acts::scroll(row, actions::Direction::Up, 1, {}), Outcome::Done);
  EXPECT_EQ(visible_rows().front(), "Row 1");
  EXPECT_EQ(journal(), (std::vector<std::string>{"AXScrollToVisible", "AXScrollDownByPage", "AXScrollDownByPage",
                                                 "AXScrollToVisible", "AXScrollUpByPage"}));
}

TEST_F(AxActions, ScrollStopsOnTheCheckAndKeepsThePagesDone) {
  const Live row = live("AXRow", "Row 1");
  // Asked before the row is scrolled into view, then before each page: the third answer stops.
  int checks = 0;
  auto stop_third = [&]() -> Result<void> {
    if (++checks == 3) return fail(error::Code::Stopped, "stopped");
    return {};
  };
  auto stopped = acts::scroll(row, actions::Direction::Down, 3, stop_third);
  ASSERT_FALSE(stopped);
  EXPECT_EQ(stopped.error().code, error::Code::Stopped);
  EXPECT_EQ(visible_rows().front(), "Row 5") << "one page applied";

  const auto area = token("AXOutline");
  knob_status(area, "AXScrollDownByPage", pax::FAILURE);
  EXPECT_EQ(*acts::scroll(row, actions::Direction::Down, 2, {}), Outcome::NotDone) << "the first page failed";

  // The second page fails: its error, with the first page kept.
  ASSERT_TRUE(psa::clear_knob(APP, area, "AXScrollDownByPage"));
  int pages = 0;
  psa::set_message_hook([&](const psa::Message& m) {
    if (m.name == "AXScrollDownByPage" && ++pages == 2) knob_status(area, "AXScrollDownByPage", pax::FAILURE);
  });
  const auto before = visible_rows().front();
  auto second = acts::scroll(row, actions::Direction::Down, 2, {});
  psa::set_message_hook({});
  ASSERT_FALSE(second);
  EXPECT_EQ(second.error().context, "AXScrollDownByPage failed with AX error -25200");
  EXPECT_NE(visible_rows().front(), before);
}

TEST_F(AxActions, InsertTextReplacesTheSelectionOrIsTyped) {
  const Live name = live("AXTextField", "Name");
  ASSERT_TRUE(name.set_selection(0, 4));
  EXPECT_EQ(*acts::insert_text(name, "tea"), Outcome::Done);
  EXPECT_EQ(text("AXTextField", "Name", "AXValue"), "tea x \xF0\x9F\x98\x80 x");
  EXPECT_EQ(selection("AXTextField", "Name"), (pax::Range{3, 0}));
  // Read-only text and a refused write are typed instead.
  EXPECT_EQ(*acts::insert_text(live("AXTextArea", "Log"), "x"), Outcome::NotDone);
  // The write (not the settable query before it) fails.
  psa::set_message_hook([&](const psa::Message& m) {
    if (m.call == "set_attribute_value") knob_status(token("AXTextField", "Name"), "AXSelectedText", pax::CANNOT_COMPLETE);
  });
  EXPECT_EQ(*acts::insert_text(name, "x"), Outcome::NotDone);
  psa::set_message_hook({});
  EXPECT_EQ(text("AXTextField", "Name", "AXValue"), "tea x \xF0\x9F\x98\x80 x");
  EXPECT_EQ(journal(), (std::vector<std::string>{"AXSelectedTextMarkerRange", "AXSelectedText", "AXSelectedText"}));
}

TEST_F(AxActions, SelectTextByMarkersOrByRangeInUtf16Units) {
  const Live name = live("AXTextField", "Name");
  // "café x 😀 x": the second "x" comes after the emoji's two units.
  ASSERT_TRUE(acts::select_text(name, "x", std::string("\xF0\x9F\x98\x80 "), {}, {}));
  EXPECT_EQ(selection("AXTextField", "Name"), (pax::Range{10, 1}));
  ASSERT_TRUE(acts::select_text(name, "\xF0\x9F\x98\x80", {}, {}, actions::Cursor::After));
  EXPECT_EQ(selection("AXTextField", "Name"), (pax::Range{9, 0}));
  // Without the marker-range maker, the plain range.
  psa::set_missing(pax::TEXT_MARKER_RANGE_CREATE, true);
  macos::ax::reset_text_marker_range_create();
  ASSERT_TRUE(acts::select_text(name, "x", {}, {}, actions::Cursor::Before));
  EXPECT_EQ(selection("AXTextField", "Name"), (pax::Range{5, 0}));
  EXPECT_EQ(journal(), (std::vector<std::string>{"AXSelectedTextMarkerRange", "AXSelectedTextMarkerRange",
                                                 "AXSelectedTextRange"}));

  auto missing = acts::select_text(name, "X", {}, {}, {});
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error().code, error::Code::BadParams);
  auto no_text = acts::select_text(live("AXButton", "OK"), "OK", {}, {}, {});
  ASSERT_FALSE(no_text);
  EXPECT_EQ(no_text.error().context, "The element does not expose a text AXValue");
}

TEST_F(AxActions, SetSelectionRefusals) {
  struct Case {
    std::uint64_t start, length;
    bool markers;
    std::string error;
  };
  constexpr auto big = std::numeric_limits<std::uint64_t>::max();
  constexpr auto over = static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max()) + 1;
  const Case cases[] = {
      {big, 1, true, "Text selection end is too large"},
      {over, 0, true, "Text marker index is too large"},
      {1, over, true, "Text marker index is too large"},
      {over, 0, false, "Text selection start is too large"},
      {0, over, false, "Text selection length is too large"},
      {0, 99, false, "AXSelectedTextRange failed with AX error -25201"},
      {0, 99, true, "AXTextMarkerForIndex failed with AX error -25201"},
  };
  const Live name = live("AXTextField", "Name");
  for (const auto& c : cases) {
    psa::set_missing(pax::TEXT_MARKER_RANGE_CREATE, !c.markers);
    macos::ax::reset_text_marker_range_create();
    auto r = name.set_selection(c.start, c.length);
    ASSERT_FALSE(r) << c.error;
    EXPECT_EQ(r.error().context, c.error);
  }
  auto none = live("AXButton", "OK").set_selection(0, 0);
  ASSERT_FALSE(none);
  EXPECT_EQ(none.error().code, error::Code::Unsupported);
  EXPECT_EQ(none.error().context, "The element does not support text selection");
}

TEST_F(AxActions, SetValueConvertsToTheKindTheElementHolds) {
  struct Case {
    std::string role, title;
    nlohmann::json given;
    std::string want;  // the value read back as JSON text, or the error's context
    bool ok = true;
  };
  const Case cases[] = {
      {"AXCheckBox", "Bold", "false", "false"},
      {"AXCheckBox", "Bold", 1, "true"},
      {"AXCheckBox", "Bold", 2, "The value cannot be written as the boolean this element's AXValue holds", false},
      {"AXCheckBox", "Bold", "yes", "The value cannot be written as the boolean this element's AXValue holds", false},
      {"AXSlider", "Volume", "12.5", "12.5"},
      {"AXSlider", "Volume", true, "1.0"},
      {"AXSlider", "Volume", "loud", "The value cannot be written as the number this element's AXValue holds", false},
      {"AXSlider", "Volume", "1e999", "The value cannot be written as the number this element's AXValue holds", false},
      {"AXSlider", "Volume", "-1e999", "The value cannot be written as the number this element's AXValue holds", false},
      {"AXSlider", "Volume", "1e-400", "0.0"},
      {"AXSlider", "Volume", "+1e-400", "0.0"},
      {"AXSlider", "Volume", "-1e-400", "-0.0"},
      {"AXSlider", "Volume", "4.9e-324", "5e-324"},
      {"AXSlider", "Volume", "+3", "3.0"},
      {"AXSlider", "Volume", "+2.5e1", "25.0"},
      {"AXSlider", "Volume", "+-3", "The value cannot be written as the number this element's AXValue holds", false},
      {"AXSlider", "Volume", "++3", "The value cannot be written as the number this element's AXValue holds", false},
      {"AXSlider", "Volume", "+", "The value cannot be written as the number this element's AXValue holds", false},
      {"AXSlider", "Volume", " 3", "The value cannot be written as the number this element's AXValue holds", false},
      {"AXTextField", "Name", 5, "\"5\""},
      {"AXTextField", "Name", nlohmann::json::array({1, 2}), "\"[1,2]\""},
      {"AXTextField", "Name", "plain", "\"plain\""},
      {"AXButton", "OK", "x", "AXValue is not settable on this element: use click or type instead", false},
  };
  for (const auto& c : cases) {
    auto r = acts::set_value(live(c.role, c.title), c.given);
    if (!c.ok) {
      ASSERT_FALSE(r) << c.title << " " << c.given;
      EXPECT_EQ(r.error().code, error::Code::Unsupported);
      EXPECT_EQ(r.error().context, c.want);
      continue;
    }
    ASSERT_TRUE(r) << c.title << " " << c.given << ": " << r.error().context;
    EXPECT_EQ(live(c.role, c.title).value("AXValue")->value_or(nullptr).dump(), c.want) << c.title << " " << c.given;
  }
  // A value of no scalar kind.
  ASSERT_TRUE(psa::set_attribute(APP, token("AXTextField", "Name"), "AXValue", pax::value(pax::Range{0, 1})));
  EXPECT_EQ(acts::set_value(live("AXTextField", "Name"), "x").error().context,
            "AXValue does not report a supported scalar type");
  // What Live::set_value itself refuses.
  EXPECT_EQ(live("AXSlider", "Volume").set_value("AXValue", std::nan("")).error().context, "AX value must be finite");
  EXPECT_EQ(live("AXSlider", "Volume").set_value("AXValue", nullptr).error().context,
            "AX value must be text, a number, or a boolean");
}

TEST_F(AxActions, WritesToAHungApplicationTimeOutAfterTwoSeconds) {
  testing_support::Ticker ticker(clock_, 10ms);
  const Live name = live("AXTextField", "Name");
  ASSERT_TRUE(psa::set_behaviour(APP, {psa::Behaviour::Kind::Hung, {}}));
  for (const nlohmann::json& v : {nlohmann::json("text"), nlohmann::json(true), nlohmann::json(3.5)}) {
    const auto start = platform::clock::now();
    auto r = name.set_value("AXValue", v);
    const auto spent = platform::clock::now() - start;
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().context, "AXValue failed with AX error -25204");
    EXPECT_GE(spent, 2s) << v;
    EXPECT_LT(spent, 3s) << v;
  }
}

}  // namespace
