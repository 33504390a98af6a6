// The bounded reader against a small simulated desktop: its time rules on the manual clock, batch
// reads and their malformed answers, text copies, geometry and bridges. Every test ends with as
// many element handles alive as it started with.
#include "macos/ax/ax.h"
#include "macos/ax/text.h"
#include "macos/ax/walk.h"

#include <gtest/gtest.h>

#include <array>
#include <chrono>
#include <string>

#include "platform/ax.h"
#include "platform/clock.h"
#include "platform/scene.h"
#include "platform/world.h"
#include "support/sim_scene.h"
#include "support/ticker.h"

namespace {

using namespace std::chrono_literals;
using macos::ax::Answer;
using macos::ax::Element;
using macos::ax::Status;
using macos::ax::Walk;
namespace pax = platform::ax;
namespace psa = platform::sim::ax;

constexpr pid_t NOTES = 10'000'001;

constexpr const char* SCENE = R"({
  "displays": [{"id": 1, "bounds": [0, 0, 1440, 900], "main": true}],
  "applications": [{"name": "Notes", "bundle_id": "com.example.notes", "pid": 10000001,
                    "menu_bar": [{"role": "AXMenuBarItem", "title": "File"}]}],
  "windows": [
    {"owner": "com.example.notes", "number": 1001, "title": "Doc", "bounds": [100, 80, 600, 400],
     "tree": {"children": [
       {"role": "AXButton", "title": "Save As", "frame": [110, 90, 80, 20], "actions": ["AXPress"]},
       {"role": "AXGroup", "children": [{"role": "AXGroup", "children": [{"role": "AXGroup", "children": [
         {"role": "AXButton", "title": "Deep"}]}]}]},
       {"role": "AXStaticText", "title": "Count", "value": 3},
       {"role": "AXTextArea", "title": "Body", "value": "hello", "visible_range": [2000, 9000]}]}},
    {"owner": "com.example.notes", "number": 1002, "title": "", "bounds": [150, 100, 300, 200], "tree": null}],
  "front": "com.example.notes"
})";

using testing_support::Ticker;

class AxReader : public testing_support::SimScene {
 protected:
  void SetUp() override {
    open_scene(SCENE, "ax-reader");
  }
  void TearDown() override {
    psa::set_message_hook({});
    close_scene();
  }

  static Element element(std::string_view role, std::string_view title = {}) {
    const auto token = psa::find(NOTES, role, title);
    EXPECT_TRUE(token) << role << " " << title;
    return *Element::checked(psa::element(NOTES, token.value_or(0)));
  }
  static Element window() { return *Element::checked(psa::element(NOTES, *psa::window_element(1001))); }
  static psa::Knob status_knob(Status status) {
    psa::Knob k;
    k.status = status;
    return k;
  }
  static void knob(const Element& e, std::string_view name, psa::Knob k) {
    ASSERT_TRUE(psa::set_knob(NOTES, psa::identity(e.ref())->second, name, k));
  }
  // A walk with `left` of its time to go.
  static Walk walk_with(platform::clock::Duration left, std::uint64_t budget_ms = 1500) {
    Walk walk = Walk::open(budget_ms);
    walk.deadline = platform::clock::now() + left;
    return walk;
  }
  static std::string text_of(const Answer& a) {
    const auto* v = std::get_if<Answer::Value>(&a.kind);
    return v ? pax::string_utf8(v->object).value_or("<not a string>") : "<no value>";
  }

};

TEST_F(AxReader, ElementsAreKeyedByPlatformIdentity) {
  const Element a = element("AXButton", "Save As");
  const Element b = element("AXButton", "Save As");
  EXPECT_NE(a.ref().get(), b.ref().get());
  EXPECT_EQ(a, b);
  EXPECT_EQ(macos::ax::ElementHash{}(a), macos::ax::ElementHash{}(b));
  macos::ax::ElementMap<int> map;
  map.emplace(a, 1);
  EXPECT_EQ(map.count(b), 1u);
  EXPECT_FALSE(a == window());

  for (auto object : {pax::string("AXButton"), pax::number(std::int64_t{1}), pax::null(), pax::Ref()}) {
    auto checked = Element::checked(object);
    ASSERT_FALSE(checked);
    EXPECT_EQ(checked.error().code, error::Code::AccessibilityFailed);
    EXPECT_EQ(checked.error().context, "AX attribute contained a non-element object");
  }
}

TEST_F(AxReader, StatusesBecomeErrors) {
  EXPECT_TRUE(macos::ax::ax_result(0, "AXTitle"));
  auto denied = macos::ax::ax_result(pax::API_DISABLED, "AXTitle");
  EXPECT_EQ(denied.error().code, error::Code::PermissionDenied);
  EXPECT_EQ(denied.error().context, "Accessibility permission is not granted");
  EXPECT_FALSE(denied.error().os_status);
  auto failed = macos::ax::ax_result(pax::CANNOT_COMPLETE, "AXTitle");
  EXPECT_EQ(failed.error().code, error::Code::AccessibilityFailed);
  EXPECT_EQ(failed.error().context, "AXTitle failed with AX error -25204");
  EXPECT_EQ(failed.error().os_status, pax::CANNOT_COMPLETE);

  // Only a failed read is a slot error; statuses that mean "no data" are absent values.
  for (auto [status, is_error] : {std::pair{pax::NO_VALUE, false}, {pax::ATTRIBUTE_UNSUPPORTED, false},
                                  {pax::FAILURE, false}, {pax::ILLEGAL_ARGUMENT, false},
                                  {pax::INVALID_UI_ELEMENT, true}, {pax::CANNOT_COMPLETE, true},
                                  {pax::API_DISABLED, true}}) {
    auto slot = macos::ax::slot(Answer::error(status), "AXTitle");
    EXPECT_EQ(!slot, is_error) << status;
    if (slot) {
      EXPECT_FALSE(*slot) << status;
    }
  }
  auto vanished = macos::ax::slot(Answer::error(pax::INVALID_UI_ELEMENT), "AXTitle");
  EXPECT_EQ(vanished.error().context, "AXTitle failed with AX error -25202");

  auto decoded = macos::ax::decoded(pax::error_value(pax::NO_VALUE), "AXTitle");
  ASSERT_TRUE(decoded);
  EXPECT_EQ(std::get<Answer::Error>(decoded->kind).status, pax::NO_VALUE);
  EXPECT_TRUE(std::holds_alternative<Answer::Null>(macos::ax::decoded(pax::null(), "AXTitle")->kind));
}

TEST_F(AxReader, MessagesAreCappedByTheDeadline) {
  const Element button = element("AXButton", "Save As");
  int messages = 0;
  psa::set_message_hook([&](const psa::Message&) { ++messages; });

  // Nothing left: no message at all.
  Walk over = walk_with(0ms);
  auto none = over.field(button, "AXTitle");
  ASSERT_FALSE(none);
  EXPECT_EQ(none.error().code, error::Code::Timeout);
  EXPECT_EQ(none.error().context, "AX lookup and walk exceeded 1500 ms");
  EXPECT_EQ(messages, 0);

  Ticker ticker(clock_, 1ms);
  ASSERT_TRUE(psa::set_behaviour(NOTES, {psa::Behaviour::Kind::Hung, {}}));
  // Plenty left: a hung application costs 0.1 s per message, reported as its status.
  Walk plenty = walk_with(2s);
  auto start = platform::clock::now();
  auto slots = plenty.attributes(button, std::array<std::string_view, 1>{"AXTitle"});
  auto spent = platform::clock::now() - start;
  ASSERT_FALSE(slots) << "a timed-out batch fails as a whole";
  EXPECT_EQ(slots.error().context, "Batched AX attribute read failed with AX error -25204");
  EXPECT_GE(spent, 100ms);
  EXPECT_LT(spent, 150ms) << "well below the platform's long default";

  start = platform::clock::now();
  auto single = plenty.field(button, "AXTitle");
  ASSERT_TRUE(single);
  EXPECT_EQ(std::get<Answer::Error>(single->kind).status, pax::CANNOT_COMPLETE);

  // 50 ms left: the message gets 50 ms, and the walk is over.
  Walk short_walk = walk_with(50ms);
  start = platform::clock::now();
  auto late = short_walk.field(button, "AXTitle");
  spent = platform::clock::now() - start;
  ASSERT_FALSE(late);
  EXPECT_EQ(late.error().code, error::Code::Timeout);
  EXPECT_GE(spent, 50ms);
  EXPECT_LT(spent, 90ms) << "the time left, not the full 0.1 s";

  // An answer that arrives with the deadline is discarded although the application answered.
  ASSERT_TRUE(psa::set_behaviour(NOTES, {psa::Behaviour::Kind::Slow, 40ms}));
  Walk exact = walk_with(40ms);
  auto answered_late = exact.field(button, "AXTitle");
  ASSERT_FALSE(answered_late);
  EXPECT_EQ(answered_late.error().code, error::Code::Timeout);
  // Time only moves forward: every later read fails the same way.
  EXPECT_EQ(exact.fields(button, std::array<std::string_view, 1>{"AXRole"}).error().code, error::Code::Timeout);
}

TEST_F(AxReader, BatchesAndTheirMalformedAnswers) {
  const Element button = element("AXButton", "Save As");
  const std::array<std::string_view, 3> names{"AXRole", "AXTitle", "AXHelp"};
  Walk walk = walk_with(10s);

  auto answers = walk.fields(button, names);
  ASSERT_TRUE(answers);
  ASSERT_EQ(answers->size(), 3u);
  EXPECT_EQ(text_of((*answers)[0]), "AXButton");
  EXPECT_EQ(text_of((*answers)[1]), "Save As");
  EXPECT_TRUE(std::holds_alternative<Answer::Error>((*answers)[2].kind));

  // A refused batch is read name by name, with the same answers.
  ASSERT_TRUE(psa::set_app_knobs(NOTES, {.refuse_batches = true}));
  int singles = 0;
  psa::set_message_hook([&](const psa::Message& m) { singles += m.call == "copy_attribute_value"; });
  auto one_by_one = walk.fields(button, names);
  ASSERT_TRUE(one_by_one);
  EXPECT_EQ(singles, 3);
  EXPECT_EQ(text_of((*one_by_one)[1]), "Save As");
  EXPECT_TRUE(std::holds_alternative<Answer::Error>((*one_by_one)[2].kind));
  ASSERT_TRUE(psa::set_app_knobs(NOTES, {}));

  struct Case {
    psa::Knob knob;
    std::string message;
  };
  psa::Knob null_entry, longer, shorter, wrong_type;
  null_entry.null_batch_entry = true;
  longer.batch_length_delta = 1;
  shorter.batch_length_delta = -1;
  wrong_type.value = pax::value(pax::Point{1, 2});  // a value of the wrong type is still an answer
  const Case cases[] = {
      {null_entry, "AX returned a null batch entry: AXTitle"},
      {longer, "AX attribute batch returned 4 of 3 values"},
      {shorter, "AX attribute batch returned 2 of 3 values"},
      {wrong_type, ""},
  };
  for (const auto& c : cases) {
    knob(button, "AXTitle", c.knob);
    auto read = walk.fields(button, names);
    if (c.message.empty()) {
      EXPECT_TRUE(read);
    } else {
      ASSERT_FALSE(read) << c.message;
      EXPECT_EQ(read.error().code, error::Code::AccessibilityFailed);
      EXPECT_EQ(read.error().context, c.message);
    }
    psa::clear_knob(NOTES, psa::identity(button.ref())->second, "AXTitle");
  }

  // Per slot: a vanished element fails its slots, "no value" is absent.
  knob(button, "AXTitle", status_knob(pax::NO_VALUE));
  knob(button, "AXRole", status_knob(pax::INVALID_UI_ELEMENT));
  auto slots = walk.attributes(button, std::array<std::string_view, 2>{"AXRole", "AXTitle"});
  ASSERT_TRUE(slots);
  ASSERT_FALSE((*slots)[0]);
  EXPECT_EQ((*slots)[0].error().context, "AXRole failed with AX error -25202");
  ASSERT_TRUE((*slots)[1]);
  EXPECT_FALSE(*(*slots)[1]);
}

TEST_F(AxReader, TextsAreBoundedOnWholeCharacters) {
  struct Case {
    std::u16string text;
    std::size_t limit;
    std::string expected;
    bool cut;
  };
  const std::u16string euros(2000, u'€');  // 3 bytes each
  const Case cases[] = {
      {u"Save", 4096, "Save", false},
      {u"Save", 3, "Sav", true},
      {euros, 4096, std::string(1365 * 3, ' '), true},
      {u"a\U0001F600b", 4, "a", true},              // the emoji's 4 bytes do not fit after "a"
      {u"a\U0001F600b", 6, "a\xF0\x9F\x98\x80" "b", false},
      {std::u16string(u"x\xD800y"), 10, "x?y", false},  // an unpaired surrogate
      {u"", 10, "", false},
  };
  for (const auto& c : cases) {
    auto copied = macos::text::bounded(pax::string(c.text), c.limit);
    ASSERT_TRUE(copied);
    if (c.expected.size() == 1365 * 3) {
      EXPECT_EQ(copied->first.size(), 1365u * 3);
    } else {
      EXPECT_EQ(copied->first, c.expected);
    }
    EXPECT_EQ(copied->second, c.cut) << copied->first;
  }
  EXPECT_EQ(macos::text::whole(pax::string(std::u16string(u"x\xDC00"))), "x\xEF\xBF\xBD");
  EXPECT_FALSE(macos::text::whole(pax::number(std::int64_t{1})));
}

TEST_F(AxReader, SlotsReadAsText) {
  Walk walk = walk_with(10s);
  struct Case {
    pax::Ref value;
    std::string_view name;
    std::optional<std::string> expected;
  };
  const Case cases[] = {
      {pax::number(std::int64_t{3}), "AXValue", "3"},
      {pax::number(0.5), "AXValue", "0.5"},
      {pax::number(2.0), "AXValue", "2"},
      {pax::number(1e21), "AXValue", "1000000000000000000000"},
      {pax::number(std::int64_t{9007199254740993}), "AXValue", std::nullopt},  // not exact as a double
      {pax::boolean(true), "AXValue", "true"},
      {pax::number(std::int64_t{3}), "AXTitle", std::nullopt},
      {pax::value(pax::Point{1, 2}), "AXValue", std::nullopt},
      {pax::string("Save"), "AXTitle", "Save"},
  };
  for (const auto& c : cases) {
    auto text = walk.text(std::optional<pax::Ref>(c.value), c.name, 4096);
    ASSERT_TRUE(text);
    EXPECT_EQ(*text, c.expected) << c.name << " " << c.expected.value_or("<absent>");
  }
  EXPECT_TRUE(walk.tree.complete);

  // A cut text marks the tree; the first note wins.
  std::u16string title(2001, u'é');    // 4002 bytes
  title += std::u16string(100, u'€');  // 300 more
  auto cut = walk.text(std::optional<pax::Ref>(pax::string(title)), "AXTitle", 4096);
  ASSERT_TRUE(cut && *cut);
  EXPECT_EQ((*cut)->size(), 4095u);
  EXPECT_EQ(std::string_view(**cut).substr(4092), "€");
  EXPECT_FALSE(walk.tree.complete);
  ASSERT_TRUE(walk.tree.truncation);
  EXPECT_EQ(walk.tree.truncation->reason, model::TruncationReason::TextLimit);
  EXPECT_EQ(walk.tree.truncation->context, "AXTitle exceeded 4096 UTF-8 bytes");
  ASSERT_TRUE(walk.text(std::optional<pax::Ref>(pax::string(std::string(5000, 'v'))), "AXValue", 4096));
  EXPECT_EQ(walk.tree.truncation->context, "AXTitle exceeded 4096 UTF-8 bytes");

  // A slot error is the result; an absent value is an absent text.
  auto failed = walk.text(macos::ax::slot(Answer::error(pax::INVALID_UI_ELEMENT), "AXTitle"), "AXTitle", 4096);
  EXPECT_FALSE(failed);
  auto absent = walk.text(std::optional<pax::Ref>(), "AXTitle", 4096);
  ASSERT_TRUE(absent);
  EXPECT_FALSE(*absent);
}

TEST_F(AxReader, VisibleTextReadsOnlyTheVisibleWindow) {
  const Element area = element("AXTextArea");
  std::u16string body;
  for (int i = 0; i < 10000; ++i) body += static_cast<char16_t>(u'a' + i % 26);
  ASSERT_TRUE(psa::set_attribute(NOTES, psa::identity(area.ref())->second, "AXValue", pax::string(body)));

  Walk walk = walk_with(10s);
  auto text = walk.visible_text(area, 10000, pax::Range{2000, 9000});
  ASSERT_TRUE(text && *text);
  EXPECT_EQ(**text, std::string(body.begin() + 2000, body.begin() + 6096));
  ASSERT_TRUE(walk.tree.truncation);
  EXPECT_EQ(walk.tree.truncation->context,
            "AXValue has 10000 characters; the tree shows characters 2000 to 6096, the visible range");

  // No usable range: the start, 4096 characters.
  walk.tree = {};
  auto start = walk.visible_text(area, 10000, pax::Range{10000, 5});
  ASSERT_TRUE(start && *start);
  EXPECT_EQ(**start, std::string(body.begin(), body.begin() + 4096));
  EXPECT_EQ(walk.tree.truncation->context,
            "AXValue has 10000 characters; the tree shows characters 0 to 4096, the visible range");

  // The application cannot give a range: its value, bounded.
  knob(area, "AXStringForRange", status_knob(pax::PARAMETERIZED_ATTRIBUTE_UNSUPPORTED));
  walk.tree = {};
  auto whole = walk.visible_text(area, 10000, pax::Range{2000, 9000});
  ASSERT_TRUE(whole && *whole);
  EXPECT_EQ(**whole, std::string(body.begin(), body.begin() + 4096));
  EXPECT_EQ(walk.tree.truncation->context, "AXValue exceeded 4096 UTF-8 bytes");
}

TEST_F(AxReader, WindowNumbers) {
  const auto function = macos::ax::get_window();
  ASSERT_TRUE(function);
  Walk walk = walk_with(10s);
  EXPECT_EQ(walk.window_id(window(), *function), 1001u);
  EXPECT_EQ(walk.window_id(element("AXButton", "Save As"), *function), 1001u);

  // The menu bar is in no window the server knows.
  const Element menu_bar = element("AXMenuBarItem", "File");
  auto outside = walk.window_id(menu_bar, *function);
  ASSERT_FALSE(outside);
  EXPECT_EQ(outside.error().context, "Read AX window id failed with AX error -25200");
  auto listed = walk.listed_window_id(menu_bar, *function);
  ASSERT_TRUE(listed);
  EXPECT_FALSE(*listed);

  psa::set_missing(pax::GET_WINDOW, true);
  macos::ax::reset_get_window();
  EXPECT_FALSE(macos::ax::get_window());
  psa::set_missing(pax::GET_WINDOW, false);
  macos::ax::reset_get_window();
  EXPECT_TRUE(macos::ax::get_window());
}

TEST_F(AxReader, Geometry) {
  using macos::ax::bounds;
  const auto point = pax::value(pax::Point{110, 90});
  const auto size = pax::value(pax::Size{80, 20});
  auto b = bounds(point, size, 100, 80);
  ASSERT_TRUE(b && *b);
  EXPECT_EQ(**b, (model::Bounds{10, 10, 80, 20}));
  EXPECT_FALSE(*bounds(std::nullopt, size, 0, 0));
  EXPECT_FALSE(*bounds(point, pax::value(pax::Size{0, 20}), 0, 0));
  EXPECT_FALSE(*bounds(pax::value(pax::Point{std::numeric_limits<double>::infinity(), 0}), size, 0, 0));
  EXPECT_EQ(bounds(pax::string("1,2"), size, 0, 0).error().context, "AX geometry is not an AXValue");
  EXPECT_EQ(bounds(size, point, 0, 0).error().context, "AX geometry has an unexpected value type");
}

TEST_F(AxReader, BridgesMapElementsBetweenAParentNodeAndItsChild) {
  const Element win = window();
  const Element deep = element("AXButton", "Deep");
  Walk walk = walk_with(10s);
  walk.entries.emplace(7, macos::ax::Entry{model::Node{}, win, 1});
  ASSERT_TRUE(walk.bridge(deep, 7));
  EXPECT_TRUE(walk.elements.empty()) << "four steps up is too far";

  // From the innermost group, three elements lie between it and the window: the group and its
  // two ancestors.
  const auto deep_token = psa::identity(deep.ref())->second;
  Element inner = *Element::checked(psa::element(NOTES, deep_token - 1));
  ASSERT_TRUE(walk.bridge(inner, 7));
  EXPECT_EQ(walk.elements.size(), 3u);
  EXPECT_EQ(walk.elements.at(inner), 7u);
  EXPECT_FALSE(walk.elements.contains(win));

  // No node with that id: nothing happens.
  Walk empty = walk_with(10s);
  ASSERT_TRUE(empty.bridge(inner, 7));
  EXPECT_TRUE(empty.elements.empty());
}

TEST_F(AxReader, HostileAnswersAndTrustRevokedInFlight) {
  const Element button = element("AXButton", "Save As");
  const auto button_token = psa::identity(button.ref())->second;
  Walk walk = walk_with(10s);
  const std::array<std::string_view, 2> names{"AXRole", "AXTitle"};

  // An error value whose status cannot be read fails the read, batched or single.
  psa::Knob undecodable;
  undecodable.value = psa::undecodable_value(pax::ValueType::Error);
  knob(button, "AXTitle", undecodable);
  EXPECT_EQ(walk.fields(button, names).error().context, "AX error value could not be decoded: AXTitle");
  EXPECT_EQ(walk.field(button, "AXTitle").error().context, "AX error value could not be decoded: AXTitle");
  ASSERT_TRUE(psa::clear_knob(NOTES, button_token, "AXTitle"));
  EXPECT_EQ(macos::ax::bounds(psa::undecodable_value(pax::ValueType::Point), pax::value(pax::Size{1, 1}), 0, 0)
                .error()
                .context,
            "AX geometry could not be decoded");

  // The permission goes while the batch is on its way: the whole read fails with it.
  psa::set_message_hook([](const psa::Message&) {
    platform::world::change([](platform::world::World& w) { w.permissions.accessibility = false; });
  });
  auto denied = walk.attributes(button, names);
  ASSERT_FALSE(denied);
  EXPECT_EQ(denied.error().code, error::Code::PermissionDenied);
  EXPECT_EQ(denied.error().context, "Accessibility permission is not granted");
  psa::set_message_hook({});
  platform::world::change([](platform::world::World& w) { w.permissions.accessibility = true; });

  // The element goes away while its message waits.
  psa::set_message_hook([&](const psa::Message& m) {
    if (m.token == button_token) psa::destroy(NOTES, button_token);
  });
  auto vanished = walk.attributes(button, names);
  ASSERT_FALSE(vanished);
  EXPECT_EQ(vanished.error().os_status, pax::INVALID_UI_ELEMENT);
  psa::set_message_hook({});

  // A parent chain that loops back on itself ends after three steps without a bridge.
  const Element win = window();
  const Element deep = element("AXButton", "Deep");
  psa::Knob self;
  self.value = psa::element(NOTES, psa::identity(deep.ref())->second);
  knob(deep, "AXParent", self);
  walk.entries.emplace(7, macos::ax::Entry{model::Node{}, win, 1});
  int reads = 0;
  psa::set_message_hook([&](const psa::Message&) { ++reads; });
  ASSERT_TRUE(walk.bridge(deep, 7));
  EXPECT_EQ(reads, 3);
  EXPECT_TRUE(walk.elements.empty());
}

}  // namespace
