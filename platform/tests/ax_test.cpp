// The simulated accessibility: handles, values, messages on the clock, trust, the one world's
// effects and the knobs, on the default desktop.
#include "platform/ax.h"

#include <gtest/gtest.h>

#include <atomic>
#include <limits>
#include <thread>

#include "platform/clock.h"
#include "platform/world.h"
#include "support/spin.h"
#include "support/world_lookup.h"

namespace platform::ax {
namespace {

using platform::testing::pid_of;
using platform::testing::window_titled;

using namespace std::chrono_literals;
namespace sim = platform::sim::ax;
using testing::spin_until;

Rect bounds_of(WindowNumber n) {
  return world::read([&](const world::World& w) { return world::find_window(w, n)->bounds; });
}

class Ax : public ::testing::Test {
 protected:
  void SetUp() override {
    world::reset();
    textedit = pid_of("com.apple.TextEdit");
    safari = pid_of("com.apple.Safari");
    app = create_application(textedit);
    ASSERT_TRUE(app);
  }
  void TearDown() override {
    sim::set_message_hook({});
    sim::set_missing(GET_WINDOW, false);
    clock::uninstall_manual();
    world::reset();
  }

  Ref read(const Ref& element, std::string_view name, Status expected = SUCCESS) {
    Ref v;
    EXPECT_EQ(copy_attribute_value(element, name, v), expected) << name;
    return v;
  }
  std::string text(const Ref& element, std::string_view name) { return string_utf8(read(element, name)).value_or("?"); }
  Ref element(pid_t pid, std::string_view role, std::string_view title = {}) {
    auto t = sim::find(pid, role, title);
    EXPECT_TRUE(t) << role << " " << title;
    return sim::element(pid, t.value_or(0));
  }

  pid_t textedit = 0, safari = 0;
  Ref app;
};

TEST_F(Ax, EachFetchIsANewHandleEqualByIdentityAndAllAreReleased) {
  const auto before = sim::live_elements();
  {
    Ref a = read(app, "AXFocusedUIElement");
    Ref b = read(app, "AXFocusedUIElement");
    ASSERT_EQ(type_of(a), TypeId::Element);
    EXPECT_NE(a.get(), b.get());
    EXPECT_TRUE(equal(a, b));
    EXPECT_EQ(hash(a), hash(b));
    EXPECT_EQ(text(a, "AXRole"), "AXTextArea");
    EXPECT_FALSE(equal(a, app));
    EXPECT_FALSE(equal(a, string("AXTextArea")));
    pid_t pid = 0;
    EXPECT_EQ(get_pid(a, pid), SUCCESS);
    EXPECT_EQ(pid, textedit);
    EXPECT_TRUE(equal(read(read(app, "AXMenuBar"), "AXParent"), app)) << "the application element is the menu bar's parent";
    Ref kids = read(app, "AXChildren");
    EXPECT_GT(sim::live_elements(), before + 2);
  }
  EXPECT_EQ(sim::live_elements(), before);
}

TEST(AxValues, StringsCopyWholeCharactersAndMarkUnpairedSurrogates) {
  // "a", "é", U+1F600 (a pair), an unpaired high surrogate, "z".
  const Ref s = string(std::u16string{u'a', u'\u00e9', 0xD83D, 0xDE00, 0xD800, u'z'});
  EXPECT_EQ(string_length(s), 6);
  char buf[16];
  const struct {
    std::size_t capacity;
    char loss;
    std::string bytes;
    std::int64_t units;
  } cases[] = {
      {16, '?', "a\xC3\xA9\xF0\x9F\x98\x80?z", 6},
      {6, '?', "a\xC3\xA9", 2},  // the emoji does not fit whole
      {7, '?', "a\xC3\xA9\xF0\x9F\x98\x80", 4},
      {16, 0, "a\xC3\xA9\xF0\x9F\x98\x80", 4},  // no loss byte: the copy stops
  };
  for (const auto& c : cases) {
    const auto got = string_get_bytes(s, 0, string_length(s), c.loss, std::span(buf, c.capacity));
    EXPECT_EQ(std::string(buf, static_cast<std::size_t>(got.bytes)), c.bytes) << c.capacity;
    EXPECT_EQ(got.units, c.units) << c.capacity;
  }
  EXPECT_EQ(string_utf8(s), "a\xC3\xA9\xF0\x9F\x98\x80\xEF\xBF\xBDz");
}

TEST(AxValues, NumbersKnowWhetherTheyConvertExactlyAndValuesTheirType) {
  EXPECT_TRUE(number_f64(number(std::int64_t{1} << 53))->exact);
  EXPECT_FALSE(number_f64(number((std::int64_t{1} << 53) + 1))->exact);
  EXPECT_FALSE(number_i64(number(2.5))->exact);
  EXPECT_TRUE(number_i64(number(3.0))->exact);
  EXPECT_FALSE(number_f64(string("1")).has_value());
  EXPECT_EQ(boolean_value(boolean(true)), true);
  EXPECT_FALSE(boolean_value(number(std::int64_t{1})).has_value());
  EXPECT_EQ(type_of(null()), TypeId::Null);
  EXPECT_EQ(type_of(nullptr), TypeId::None);

  EXPECT_EQ(value_type(value(Point{1, 2})), ValueType::Point);
  EXPECT_EQ(value_point(value(Point{1, 2})), (Point{1, 2}));
  EXPECT_FALSE(value_size(value(Point{1, 2})).has_value());
  EXPECT_EQ(value_range(value(Range{3, 4})), (Range{3, 4}));
  EXPECT_EQ(value_error(error_value(NO_VALUE)), NO_VALUE);
  const Ref broken = sim::undecodable_value(ValueType::Error);
  EXPECT_EQ(value_type(broken), ValueType::Error);
  EXPECT_FALSE(value_error(broken).has_value());
  EXPECT_EQ(array_count(array({string("x"), nullptr})), 2);
  EXPECT_EQ(array_at(array({string("x"), nullptr}), 1), nullptr);
}

TEST_F(Ax, AttributesBatchesAndStatuses) {
  const Ref area = read(app, "AXFocusedUIElement");
  EXPECT_TRUE(string_utf8(read(area, "AXValue"))->starts_with("Hello"));
  read(area, "AXTitle", ATTRIBUTE_UNSUPPORTED);
  bool can = false;
  EXPECT_EQ(is_attribute_settable(area, "AXValue", can), SUCCESS);
  EXPECT_TRUE(can);
  EXPECT_EQ(is_attribute_settable(area, "AXRole", can), SUCCESS);
  EXPECT_FALSE(can);
  EXPECT_EQ(value_type(read(area, "AXPosition")), ValueType::Point);

  const std::string_view names[] = {"AXRole", "AXTitle", "AXEnabled", "AXParent"};
  Ref batch;
  ASSERT_EQ(copy_multiple_attribute_values(area, names, BatchOptions::None, batch), SUCCESS);
  ASSERT_EQ(array_count(batch), 4);
  EXPECT_EQ(string_utf8(array_at(batch, 0)), "AXTextArea");
  EXPECT_EQ(value_error(array_at(batch, 1)), ATTRIBUTE_UNSUPPORTED);
  EXPECT_EQ(boolean_value(array_at(batch, 2)), true);
  EXPECT_EQ(type_of(array_at(batch, 3)), TypeId::Element);
  EXPECT_EQ(copy_multiple_attribute_values(area, names, BatchOptions::StopOnError, batch), ATTRIBUTE_UNSUPPORTED);

  // The Dock has no focused element and no menu bar: no value, not unsupported.
  const Ref dock = create_application(pid_of("com.apple.dock"));
  read(dock, "AXFocusedUIElement", NO_VALUE);
  read(dock, "AXMenuBar", NO_VALUE);

  // Lists: a count, then a range of entries.
  const Ref web = element(safari, "AXWebArea");
  std::int64_t n = 0;
  ASSERT_EQ(get_attribute_value_count(web, "AXChildren", n), SUCCESS);
  EXPECT_GT(n, 100);
  Ref part;
  ASSERT_EQ(copy_attribute_values(web, "AXChildren", 1, 2, part), SUCCESS);
  ASSERT_EQ(array_count(part), 2);
  EXPECT_EQ(text(array_at(part, 0), "AXTitle"), "Search");
  EXPECT_EQ(copy_attribute_values(web, "AXChildren", n + 1, 2, part), ILLEGAL_ARGUMENT);
  EXPECT_EQ(get_attribute_value_count(web, "AXRole", n), ILLEGAL_ARGUMENT);

  Ref sub;
  ASSERT_EQ(copy_parameterized_attribute_value(area, "AXStringForRange", value(Range{0, 5}), sub), SUCCESS);
  EXPECT_EQ(string_utf8(sub), "Hello");
  EXPECT_EQ(copy_parameterized_attribute_value(area, "AXStringForRange", value(Range{0, 5000}), sub), ILLEGAL_ARGUMENT);

  Ref actions;
  ASSERT_EQ(copy_action_names(element(textedit, "AXPopUpButton", "Font"), actions), SUCCESS);
  EXPECT_EQ(array_count(actions), 2);
  EXPECT_EQ(string_utf8(array_at(actions, 1)), "AXShowMenu");
}

TEST_F(Ax, SystemWideElementAnswersForTheFrontApplicationAndHitTests) {
  const Ref sys = create_system_wide();
  EXPECT_TRUE(equal(read(sys, "AXFocusedApplication"), app));
  EXPECT_TRUE(equal(read(sys, "AXFocusedUIElement"), read(app, "AXFocusedUIElement")));
  Ref found;
  // Inside TextEdit's text area, in front of Safari and Notes.
  ASSERT_EQ(copy_element_at_position(sys, 400, 400, found), SUCCESS);
  EXPECT_EQ(text(found, "AXRole"), "AXTextArea");
  // In the menu bar: the front application's menu bar item.
  ASSERT_EQ(copy_element_at_position(sys, 12, 10, found), SUCCESS);
  EXPECT_EQ(text(found, "AXTitle"), "Apple");
  EXPECT_EQ(sim::identity(found)->first, textedit);
  // Asked of Safari, only Safari's elements count: the point lies in its web area behind TextEdit.
  ASSERT_EQ(copy_element_at_position(create_application(safari), 400, 400, found), SUCCESS);
  EXPECT_EQ(sim::identity(found)->first, safari);
  EXPECT_EQ(copy_element_at_position(sys, -5, -5, found), NO_VALUE);
  // A raised window that the hit test does not see: the point lands in the window below it.
  const auto terminal = window_titled("person — -zsh — 80×24");
  world::change([&](world::World& w) {
    world::find_window(w, terminal)->layer = 10;
    world::bring_to_front(w, terminal);
  });
  ASSERT_EQ(copy_element_at_position(sys, 400, 400, found), SUCCESS);
  EXPECT_EQ(sim::identity(found)->first, pid_of("com.apple.Terminal"));
  world::change([&](world::World& w) { world::find_window(w, terminal)->hit_through = true; });
  ASSERT_EQ(copy_element_at_position(sys, 400, 400, found), SUCCESS);
  EXPECT_EQ(sim::identity(found)->first, textedit);
}

TEST_F(Ax, MessagesWaitForTheApplicationUpToTheHandlesTimeOut) {
  auto manual = clock::install_manual();
  ASSERT_TRUE(sim::set_behaviour(textedit, {sim::Behaviour::Kind::Slow, 200ms}));
  struct Case {
    float timeout;  // 0: never set, the default
    clock::Duration advance;
    Status expected;
  } cases[] = {
      {0.1f, 100ms, CANNOT_COMPLETE},
      {0.5f, 200ms, SUCCESS},
      {0.0f, 200ms, SUCCESS},
      // Longer than the clock can count: the answer still comes.
      {1e30f, 200ms, SUCCESS},
      {std::numeric_limits<float>::infinity(), 200ms, SUCCESS},
  };
  for (const auto& c : cases) {
    const Ref handle = create_application(textedit);
    if (c.timeout > 0) {
      ASSERT_EQ(set_messaging_timeout(handle, c.timeout), SUCCESS);
    }
    std::atomic<Status> status{1};
    std::thread caller([&] {
      Ref v;
      status = copy_attribute_value(handle, "AXRole", v);
    });
    spin_until([&] { return manual->waiters() == 1 || status.load() != 1; });
    EXPECT_EQ(status.load(), 1) << "still waiting " << c.timeout;
    manual->advance(c.advance);
    caller.join();
    EXPECT_EQ(status.load(), c.expected) << c.timeout;
  }
  // Local calls never wait, even on a hung application.
  ASSERT_TRUE(sim::set_behaviour(textedit, {sim::Behaviour::Kind::Hung, {}}));
  pid_t pid = 0;
  EXPECT_EQ(get_pid(app, pid), SUCCESS);
  EXPECT_TRUE(create_application(textedit));
  EXPECT_TRUE(sim::tree_json(window_titled("Untitled")).has_value());
}

TEST_F(Ax, HungApplicationTimesOutAfterTheDefaultAndAnswersOnceBackToNormal) {
  auto manual = clock::install_manual();
  ASSERT_TRUE(sim::set_behaviour(textedit, {sim::Behaviour::Kind::Hung, {}}));
  const Ref button = element(textedit, "AXCheckBox", "Wrap");
  std::atomic<Status> status{1};
  std::thread caller([&] { status = perform_action(button, "AXPress"); });
  spin_until([&] { return manual->waiters() == 1; });
  manual->advance(5900ms);
  spin_until([&] { return manual->waiters() == 1; });
  EXPECT_EQ(status.load(), 1) << "a forgotten time-out waits the long default";
  manual->advance(100ms);
  caller.join();
  EXPECT_EQ(status.load(), CANNOT_COMPLETE);

  // Set back to normal while a message waits: it is answered at once.
  std::thread again([&] { status = perform_action(button, "AXPress"); });
  spin_until([&] { return manual->waiters() == 1; });
  ASSERT_TRUE(sim::set_behaviour(textedit, {}));
  again.join();
  EXPECT_EQ(status.load(), SUCCESS);
  // Only the press that was answered toggled the box.
  EXPECT_EQ(number_i64(read(button, "AXValue"))->value, 0);
}

TEST_F(Ax, UntrustedAnswersApiDisabledAlsoWhenRevokedInFlight) {
  auto set_trust = [](bool on) { world::change([on](world::World& w) { w.permissions.accessibility = on; }); };
  set_trust(false);
  EXPECT_FALSE(is_process_trusted());
  read(app, "AXRole", API_DISABLED);
  set_trust(true);

  // Revoked while the message waits on a slow application.
  auto manual = clock::install_manual();
  ASSERT_TRUE(sim::set_behaviour(textedit, {sim::Behaviour::Kind::Slow, 50ms}));
  std::atomic<Status> status{1};
  std::thread caller([&] {
    Ref v;
    status = copy_attribute_value(app, "AXRole", v);
  });
  spin_until([&] { return manual->waiters() == 1; });
  set_trust(false);
  manual->advance(50ms);
  caller.join();
  EXPECT_EQ(status.load(), API_DISABLED);
  set_trust(true);
  clock::uninstall_manual();
  ASSERT_TRUE(sim::set_behaviour(textedit, {}));

  // Revoked from inside the message, as a test does mid-walk.
  int seen = 0;
  sim::set_message_hook([&](const sim::Message& m) {
    if (m.name == "AXTitle" && ++seen == 1) set_trust(false);
  });
  read(app, "AXRole");
  read(app, "AXTitle", API_DISABLED);
  EXPECT_EQ(seen, 1);
}

TEST_F(Ax, WindowNumbersAgreeWithTheWindowList) {
  const auto start = window_titled("Start Page");
  std::uint32_t n = 0;
  EXPECT_TRUE(resolvable(GET_WINDOW));
  EXPECT_EQ(get_window(element(safari, "AXLink", "Article 3"), n), SUCCESS);
  EXPECT_EQ(n, start);
  EXPECT_EQ(get_window(read(create_application(safari), "AXMenuBar"), n), FAILURE) << "outside windows";
  EXPECT_EQ(get_window(create_application(safari), n), FAILURE);
  // The Dock's list is drawn in the Dock's window of its own.
  const auto dock = pid_of("com.apple.dock");
  EXPECT_EQ(get_window(element(dock, "AXDockItem", "Safari"), n), SUCCESS);
  EXPECT_EQ(n, window_titled("Dock"));
  // Every listed window carries its own number.
  const Ref windows = read(create_application(safari), "AXWindows");
  ASSERT_EQ(array_count(windows), 2);
  for (std::int64_t i = 0; i < 2; ++i) {
    ASSERT_EQ(get_window(array_at(windows, i), n), SUCCESS);
    EXPECT_EQ(text(array_at(windows, i), "AXTitle"), world::read([&](const world::World& w) { return world::find_window(w, n)->title; }));
  }
  sim::set_missing(GET_WINDOW, true);
  EXPECT_FALSE(resolvable(GET_WINDOW));
}

TEST_F(Ax, PositionAndSizeWritesMoveTheListedWindowAndItsContent) {
  const auto start = window_titled("Start Page");
  const Ref window = sim::element(safari, *sim::window_element(start));
  const Ref search = element(safari, "AXButton", "Search");
  const auto before = value_point(read(search, "AXPosition"));
  ASSERT_EQ(set_attribute_value(window, "AXPosition", value(Point{100, 90})), SUCCESS);
  ASSERT_EQ(set_attribute_value(window, "AXSize", value(Size{900, 600})), SUCCESS);
  EXPECT_EQ(bounds_of(start), (Rect{100, 90, 900, 600}));
  EXPECT_EQ(value_point(read(search, "AXPosition")), (Point{before->x + 20, before->y + 30}));
  EXPECT_EQ(set_attribute_value(window, "AXPosition", value(Size{1, 1})), ILLEGAL_ARGUMENT);
  ASSERT_EQ(set_attribute_value(window, "AXSize", value(Size{300, 500})), SUCCESS);
  EXPECT_EQ(bounds_of(start), (Rect{100, 90, 400, 500})) << "no smaller than 400 x 400";
  EXPECT_EQ(set_attribute_value(search, "AXPosition", value(Point{0, 0})), FAILURE) << "not settable";
  EXPECT_EQ(set_attribute_value(search, "AXColour", string("red")), ATTRIBUTE_UNSUPPORTED);
  // A window the application closes takes its elements with it.
  world::change([&](world::World& w) { world::close_window(w, start); });
  read(search, "AXRole", INVALID_UI_ELEMENT);
}

TEST_F(Ax, MainAndRaiseChangeFocusedWindowAndOrder) {
  const auto notes_pid = pid_of("com.apple.Notes");
  const auto reading = window_titled("Reading List");
  const auto start = window_titled("Start Page");
  auto front_normal = [] {
    return world::read([](const world::World& w) {
      for (auto& x : w.windows)
        if (x.layer == world::level::NORMAL && world::effectively_on_screen(w, x)) return x.number;
      return WindowNumber{0};
    });
  };
  EXPECT_EQ(sim::focused_window(safari), start);
  const Ref reading_el = sim::element(safari, *sim::window_element(reading));
  ASSERT_EQ(set_attribute_value(reading_el, "AXMain", boolean(true)), SUCCESS);
  EXPECT_EQ(sim::focused_window(safari), reading);
  EXPECT_EQ(front_normal(), reading);
  EXPECT_TRUE(equal(read(create_application(safari), "AXFocusedWindow"), reading_el));
  EXPECT_EQ(boolean_value(read(reading_el, "AXMain")), true);

  const auto notes = window_titled("Notes");
  ASSERT_EQ(perform_action(sim::element(notes_pid, *sim::window_element(notes)), "AXRaise"), SUCCESS);
  EXPECT_EQ(front_normal(), notes);
  EXPECT_EQ(sim::focused_window(notes_pid), notes);

  // The close button closes its window: gone from the list, its elements with it.
  const auto close = sim::find(notes_pid, "AXButton");
  ASSERT_EQ(perform_action(sim::element(notes_pid, *close), "AXPress"), SUCCESS);
  EXPECT_EQ(window_titled("Notes"), 0u);
  EXPECT_EQ(sim::focused_window(notes_pid), std::nullopt);
  read(sim::element(notes_pid, *close), "AXRole", INVALID_UI_ELEMENT);
}

TEST_F(Ax, PressTogglesCheckboxAndOpensAndPicksFromPopUpMenus) {
  const Ref wrap = element(textedit, "AXCheckBox", "Wrap");
  ASSERT_EQ(perform_action(wrap, "AXPress"), SUCCESS);
  EXPECT_EQ(number_i64(read(wrap, "AXValue"))->value, 0);
  ASSERT_EQ(perform_action(wrap, "AXPress"), SUCCESS);
  EXPECT_EQ(number_i64(read(wrap, "AXValue"))->value, 1);
  EXPECT_EQ(perform_action(wrap, "AXShowMenu"), ACTION_UNSUPPORTED);

  const Ref font = element(textedit, "AXPopUpButton", "Font");
  EXPECT_EQ(array_count(read(font, "AXChildren")), 0) << "closed: no menu";
  const auto windows_before = world::snapshot().windows.size();
  ASSERT_EQ(perform_action(font, "AXPress"), SUCCESS);
  const Ref kids = read(font, "AXChildren");
  ASSERT_EQ(array_count(kids), 1);
  const Ref menu = array_at(kids, 0);
  EXPECT_EQ(text(menu, "AXRole"), "AXMenu");
  const Ref items = read(menu, "AXChildren");
  ASSERT_EQ(array_count(items), 3);
  EXPECT_EQ(text(array_at(items, 1), "AXTitle"), "Menlo");
  // The menu is drawn in a pop-up menu window of its own.
  std::uint32_t n = 0;
  ASSERT_EQ(get_window(array_at(items, 1), n), SUCCESS);
  const auto layer = world::read([&](const world::World& w) { return world::find_window(w, n)->layer; });
  EXPECT_EQ(layer, world::level::POP_UP_MENU);
  EXPECT_EQ(world::snapshot().windows.size(), windows_before + 1);

  ASSERT_EQ(perform_action(array_at(items, 1), "AXPress"), SUCCESS);
  EXPECT_EQ(text(font, "AXValue"), "Menlo");
  EXPECT_EQ(array_count(read(font, "AXChildren")), 0);
  read(menu, "AXRole", INVALID_UI_ELEMENT);
  EXPECT_EQ(world::snapshot().windows.size(), windows_before);

  // Opened again: new elements, not the old ones.
  ASSERT_EQ(perform_action(font, "AXShowMenu"), SUCCESS);
  EXPECT_FALSE(equal(array_at(read(font, "AXChildren"), 0), menu));

  const auto log = sim::journal();
  ASSERT_GE(log.size(), 4u);
  EXPECT_EQ(log.back().name, "AXShowMenu");
  EXPECT_EQ(log.back().window, window_titled("Untitled"));
}

TEST_F(Ax, ClosingAWindowClosesThePopUpMenuOpenedInIt) {
  const auto windows_before = world::snapshot().windows.size();
  const Ref font = element(textedit, "AXPopUpButton", "Font");
  ASSERT_EQ(perform_action(font, "AXPress"), SUCCESS);
  const Ref menu = array_at(read(font, "AXChildren"), 0);
  ASSERT_EQ(world::snapshot().windows.size(), windows_before + 1);

  const auto untitled = window_titled("Untitled");
  world::change([&](world::World& w) { world::close_window(w, untitled); });
  // Neither the window nor its menu's window is left, and the menu is gone with them.
  EXPECT_EQ(world::snapshot().windows.size(), windows_before - 1);
  read(menu, "AXRole", INVALID_UI_ELEMENT);
}

TEST_F(Ax, MenuBarItemsOpenOneAtATimeAndWindowTitlesFollowTheWindow) {
  const Ref file = element(textedit, "AXMenuBarItem", "File");
  const Ref edit = element(textedit, "AXMenuBarItem", "Edit");
  ASSERT_EQ(perform_action(file, "AXPress"), SUCCESS);
  EXPECT_EQ(boolean_value(read(file, "AXSelected")), true);
  ASSERT_EQ(perform_action(edit, "AXPress"), SUCCESS);
  EXPECT_EQ(boolean_value(read(file, "AXSelected")), false);
  EXPECT_EQ(boolean_value(read(edit, "AXSelected")), true);
  ASSERT_EQ(perform_action(element(textedit, "AXMenuItem", "Copy"), "AXPress"), SUCCESS);
  EXPECT_EQ(boolean_value(read(edit, "AXSelected")), false) << "choosing an item closes the menu";

  const auto untitled = window_titled("Untitled");
  world::change([&](world::World& w) { world::find_window(w, untitled)->title = "Notes.txt"; });
  EXPECT_EQ(text(sim::element(textedit, *sim::window_element(untitled)), "AXTitle"), "Notes.txt");
  EXPECT_EQ(sim::tree_json(untitled)->at("title"), "Notes.txt");
}

TEST_F(Ax, ValueWritesAndFocus) {
  const Ref area = read(app, "AXFocusedUIElement");
  ASSERT_EQ(set_attribute_value(area, "AXValue", string(std::u16string{u'h', 0xDC00})), SUCCESS);
  EXPECT_EQ(string_characters(read(area, "AXValue")), (std::u16string{u'h', 0xDC00}));
  EXPECT_EQ(number_i64(read(area, "AXNumberOfCharacters"))->value, 2);
  const Ref wrap = element(textedit, "AXCheckBox", "Wrap");
  ASSERT_EQ(set_attribute_value(wrap, "AXFocused", boolean(true)), SUCCESS);
  EXPECT_TRUE(equal(read(app, "AXFocusedUIElement"), wrap));
  EXPECT_EQ(boolean_value(read(area, "AXFocused")), false);
}

TEST_F(Ax, TextSelectionByRangeOrMarkersAndInsertion) {
  const Ref area = read(app, "AXFocusedUIElement");
  bool can = false;
  ASSERT_EQ(is_attribute_settable(area, "AXSelectedTextMarkerRange", can), SUCCESS);
  EXPECT_TRUE(can);
  ASSERT_EQ(set_attribute_value(area, "AXSelectedTextRange", value(Range{0, 5})), SUCCESS);
  EXPECT_EQ(text(area, "AXSelectedText"), "Hello");
  ASSERT_EQ(set_attribute_value(area, "AXSelectedText", string("Howdy")), SUCCESS);
  EXPECT_TRUE(text(area, "AXValue").starts_with("Howdy, world."));
  EXPECT_EQ(value_range(read(area, "AXSelectedTextRange")), (Range{5, 0})) << "the caret after the insertion";

  Ref start, end;
  ASSERT_EQ(copy_parameterized_attribute_value(area, "AXTextMarkerForIndex", number(std::int64_t{7}), start), SUCCESS);
  ASSERT_EQ(copy_parameterized_attribute_value(area, "AXTextMarkerForIndex", number(std::int64_t{12}), end), SUCCESS);
  ASSERT_TRUE(resolvable(TEXT_MARKER_RANGE_CREATE));
  const Ref range = text_marker_range_create(start, end);
  ASSERT_EQ(type_of(range), TypeId::TextMarkerRange);
  ASSERT_EQ(set_attribute_value(area, "AXSelectedTextMarkerRange", range), SUCCESS);
  EXPECT_EQ(text(area, "AXSelectedText"), "world");
  EXPECT_EQ(text_marker_range_create(start, string("x")), nullptr);
  EXPECT_EQ(set_attribute_value(area, "AXSelectedTextRange", value(Range{3, 5000})), ILLEGAL_ARGUMENT);
  // Not editable: no selection to set.
  const Ref terminal = read(create_application(pid_of("com.apple.Terminal")), "AXFocusedUIElement");
  EXPECT_EQ(is_attribute_settable(terminal, "AXSelectedText", can), SUCCESS);
  EXPECT_FALSE(can);
}

TEST_F(Ax, WebAreasSearchUnlessTheyRefuse) {
  const auto web_token = *sim::find(safari, "AXWebArea");
  const Ref web = sim::element(safari, web_token);
  const Ref predicate = dictionary({{"AXSearchText", string("archive 3")}, {"AXDirection", string("AXDirectionNext")},
                                    {"AXResultsLimit", number(std::int64_t{5000})},
                                    {"AXSearchKey", string("AXAnyTypeSearchKey")},
                                    {"AXImmediateDescendantsOnly", boolean(false)}});
  Ref found;
  ASSERT_EQ(copy_parameterized_attribute_value(web, "AXUIElementsForSearchPredicate", predicate, found), SUCCESS);
  // "Archive 3" and "Archive 30" to "Archive 39", each a link and its text.
  EXPECT_EQ(array_count(found), 22);
  EXPECT_EQ(text(array_at(found, 0), "AXRole"), "AXLink");
  const auto nested = sim::add_element(safari, web_token, {{"role", "AXWebArea"}, {"searchable", false}});
  ASSERT_TRUE(nested) << nested.error();
  const Ref refusing = sim::element(safari, *nested);
  EXPECT_EQ(copy_parameterized_attribute_value(refusing, "AXUIElementsForSearchPredicate", predicate, found),
            PARAMETERIZED_ATTRIBUTE_UNSUPPORTED);
}

TEST_F(Ax, ApplicationKnobs) {
  // Batches refused.
  ASSERT_TRUE(sim::set_app_knobs(textedit, {.refuse_batches = true}));
  const std::string_view names[] = {"AXRole"};
  Ref out;
  EXPECT_EQ(copy_multiple_attribute_values(app, names, BatchOptions::None, out), ILLEGAL_ARGUMENT);
  // No application element.
  ASSERT_TRUE(sim::set_app_knobs(textedit, {.no_application_element = true}));
  EXPECT_FALSE(create_application(textedit));

  // Enablement: children hidden until the flag is set.
  struct Case {
    sim::Enablement kind;
    Status manual;
  } cases[] = {{sim::Enablement::Manual, SUCCESS}, {sim::Enablement::Enhanced, ATTRIBUTE_UNSUPPORTED}};
  for (const auto& c : cases) {
    world::reset();
    textedit = pid_of("com.apple.TextEdit");
    app = create_application(textedit);
    ASSERT_TRUE(sim::set_app_knobs(textedit, {.enablement = c.kind}));
    EXPECT_EQ(array_count(read(app, "AXChildren")), 0);
    EXPECT_EQ(array_count(read(app, "AXWindows")), 0);
    EXPECT_EQ(set_attribute_value(app, "AXManualAccessibility", boolean(true)), c.manual);
    if (c.manual != SUCCESS) {
      EXPECT_EQ(array_count(read(app, "AXChildren")), 0);
      ASSERT_EQ(set_attribute_value(app, "AXEnhancedUserInterface", boolean(true)), SUCCESS);
    }
    EXPECT_GT(array_count(read(app, "AXChildren")), 1);
  }
}

TEST_F(Ax, AttributeKnobs) {
  const auto wrap_token = *sim::find(textedit, "AXCheckBox", "Wrap");
  const Ref wrap = sim::element(textedit, wrap_token);
  const std::string_view names[] = {"AXRole", "AXTitle", "AXValue"};
  Ref batch;

  ASSERT_TRUE(sim::set_knob(textedit, wrap_token, "AXTitle", {.status = INVALID_UI_ELEMENT}));
  read(wrap, "AXTitle", INVALID_UI_ELEMENT);
  ASSERT_EQ(copy_multiple_attribute_values(wrap, names, BatchOptions::None, batch), SUCCESS);
  EXPECT_EQ(value_error(array_at(batch, 1)), INVALID_UI_ELEMENT);

  ASSERT_TRUE(sim::set_knob(textedit, wrap_token, "AXTitle", {.value = number(std::int64_t{7})}));
  EXPECT_EQ(number_i64(read(wrap, "AXTitle"))->value, 7) << "a wrong type";
  ASSERT_TRUE(sim::set_knob(textedit, wrap_token, "AXTitle", {.value = Ref{}}));
  EXPECT_EQ(read(wrap, "AXTitle"), nullptr) << "success without a value";

  ASSERT_TRUE(sim::set_knob(textedit, wrap_token, "AXTitle", {.null_batch_entry = true}));
  ASSERT_EQ(copy_multiple_attribute_values(wrap, names, BatchOptions::None, batch), SUCCESS);
  EXPECT_EQ(array_count(batch), 3);
  EXPECT_EQ(array_at(batch, 1), nullptr);

  ASSERT_TRUE(sim::set_knob(textedit, wrap_token, "AXTitle", {.batch_length_delta = -1}));
  ASSERT_EQ(copy_multiple_attribute_values(wrap, names, BatchOptions::None, batch), SUCCESS);
  EXPECT_EQ(array_count(batch), 2);

  ASSERT_TRUE(sim::set_knob(textedit, wrap_token, "AXChildren", {.value = array({null(), string("x")}), .count = -3}));
  std::int64_t n = 0;
  ASSERT_EQ(get_attribute_value_count(wrap, "AXChildren", n), SUCCESS);
  EXPECT_EQ(n, -3);
  EXPECT_EQ(type_of(array_at(read(wrap, "AXChildren"), 0)), TypeId::Null);

  ASSERT_TRUE(sim::set_knob(textedit, wrap_token, sim::ACTIONS, {.value = array({string("AXPress"), number(1.0)})}));
  Ref actions;
  ASSERT_EQ(copy_action_names(wrap, actions), SUCCESS);
  EXPECT_EQ(type_of(array_at(actions, 1)), TypeId::Number);
  ASSERT_TRUE(sim::set_knob(textedit, wrap_token, "AXPress", {.status = CANNOT_COMPLETE}));
  EXPECT_EQ(perform_action(wrap, "AXPress"), CANNOT_COMPLETE);
  EXPECT_EQ(number_i64(read(wrap, "AXValue"))->value, 1) << "a failed press changes nothing";
  ASSERT_TRUE(sim::set_knob(textedit, wrap_token, sim::TIMEOUT, {.status = FAILURE}));
  EXPECT_EQ(set_messaging_timeout(wrap, 0.1f), FAILURE);

  // A slow attribute delays the messages that name it, and only those.
  auto manual = clock::install_manual();
  ASSERT_TRUE(sim::set_knob(textedit, wrap_token, "AXDescription", {.latency = 300ms}));
  ASSERT_EQ(set_messaging_timeout(app, 0.1f), SUCCESS);
  read(app, "AXRole");
  ASSERT_TRUE(sim::clear_knob(textedit, wrap_token, sim::TIMEOUT));
  ASSERT_EQ(set_messaging_timeout(wrap, 0.1f), SUCCESS);
  read(wrap, "AXRole");
  std::atomic<Status> status{1};
  std::thread caller([&] {
    Ref v;
    status = copy_attribute_value(wrap, "AXDescription", v);
  });
  spin_until([&] { return manual->waiters() == 1; });
  manual->advance(100ms);
  caller.join();
  EXPECT_EQ(status.load(), CANNOT_COMPLETE);
}

TEST_F(Ax, DestroyedAndRecreatedElements) {
  const auto wrap_token = *sim::find(textedit, "AXCheckBox", "Wrap");
  const Ref old = sim::element(textedit, wrap_token);
  const auto fresh = sim::recreate(textedit, wrap_token);
  ASSERT_TRUE(fresh);
  read(old, "AXRole", INVALID_UI_ELEMENT);
  const Ref now = sim::element(textedit, *fresh);
  EXPECT_FALSE(equal(old, now));
  EXPECT_EQ(text(now, "AXTitle"), "Wrap");
  EXPECT_TRUE(equal(read(now, "AXParent"), read(read(now, "AXParent"), "AXWindow")));
  ASSERT_TRUE(sim::destroy(textedit, *fresh));
  read(now, "AXRole", INVALID_UI_ELEMENT);
  EXPECT_EQ(perform_action(now, "AXPress"), INVALID_UI_ELEMENT);

  auto added = sim::add_element(textedit, *sim::window_element(window_titled("Untitled")),
                                {{"role", "AXButton"}, {"title", "New"}, {"frame", {170, 200, 40, 20}}});
  ASSERT_TRUE(added) << added.error();
  EXPECT_EQ(value_point(read(sim::element(textedit, *added), "AXPosition")), (Point{170, 200}));
  EXPECT_EQ(sim::add_element(textedit, sim::APP, {{"title", "x"}}).error(), "/role: missing: every element needs a role");
}

}  // namespace
}  // namespace platform::ax
