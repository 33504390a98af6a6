// Input on the simulated desktop's two routes: the global (HID) stream that hardware and the
// person use, and delivery to one process. The session taps see both; only the HID route moves
// the pointer, the front application and the window order.
#include <gtest/gtest.h>

#include <nlohmann/json.hpp>
#include <atomic>
#include <chrono>
#include <functional>
#include <string>
#include <thread>
#include <vector>

#include "../sim/events/routes.h"
#include "platform/ax.h"
#include "platform/clock.h"
#include "platform/events.h"
#include "platform/faults.h"
#include "platform/process.h"
#include "platform/run_loop.h"
#include "platform/sim_control.h"
#include "platform/world.h"
#include "support/world_lookup.h"

namespace platform::events {
namespace {

using nlohmann::json;
using platform::testing::pid_of;
using platform::testing::window_titled;
namespace pax = platform::ax;

json ok(const json& request) {
  auto reply = json::parse(sim::control::answer(request.dump()));
  EXPECT_TRUE(reply.contains("ok")) << request.dump() << " -> " << reply.dump();
  return reply.value("ok", json());
}

struct Seen {
  EventType type = 0;
  Event event;
};

// A tap on the main run loop in the default mode that keeps what its callback got.
struct Recorder {
  std::shared_ptr<std::vector<Seen>> seen = std::make_shared<std::vector<Seen>>();
  std::shared_ptr<Tap> tap;
  explicit Recorder(std::uint64_t mask, bool re_enable = false) {
    auto list = seen;
    auto self = std::make_shared<std::weak_ptr<Tap>>();
    tap = create_listen_only_session_tap(mask, [list, self, re_enable](EventType t, const Event& e) {
      list->push_back({t, e});
      if (re_enable && t == type::TAP_DISABLED_BY_TIMEOUT)
        if (auto tap = self->lock()) tap->enable(true);
    });
    *self = tap;
    RunLoop::main()->add_source(tap->source(), DEFAULT_MODE);
  }
  ~Recorder() { tap->source()->invalidate(); }
  std::vector<EventType> types() const {
    std::vector<EventType> out;
    for (const auto& s : *seen) out.push_back(s.type);
    return out;
  }
};

void run_main_loop(std::string_view mode = DEFAULT_MODE) { RunLoop::main()->run_in_mode(mode, 0, false); }

Event mouse(EventType t, double x, double y) {
  auto e = create_mouse(nullptr, t, {x, y}, MouseButton::Left);
  return *e;
}

Event key(EventType t, std::uint16_t code, std::uint64_t flags = 0, std::u16string_view text = {}) {
  auto e = *create_keyboard(nullptr, code, t != type::KEY_UP);
  e.type = t;
  e.flags = flags;
  set_unicode_string(e, text);
  return e;
}

// Front to back, the normal windows on screen.
std::vector<WindowNumber> window_order() {
  return world::read([](const world::World& w) {
    std::vector<WindowNumber> out;
    for (const auto& win : w.windows)
      if (win.layer == world::level::NORMAL && world::effectively_on_screen(w, win)) out.push_back(win.number);
    return out;
  });
}

Rect bounds_of(WindowNumber n) {
  return world::read([&](const world::World& w) { return world::find_window(w, n)->bounds; });
}

std::string value_of(pid_t pid, sim::ax::Token token) {
  pax::Ref out;
  pax::copy_attribute_value(sim::ax::element(pid, token), "AXValue", out);
  return pax::string_utf8(out).value_or("(none)");
}

class Events : public ::testing::Test {
 protected:
  void SetUp() override {
    world::reset();
    faults::reset();
  }
  void TearDown() override {
    faults::reset();
    world::reset();
  }
};

// A click delivered to a background application's window reaches that window and its element, but
// the pointer, the front application and the window order stay; the same click on the HID route
// moves all three. Both are logged for the control socket.
TEST_F(Events, ProcessRouteLeavesPointerFrontAndOrderWhereTheHidRouteMovesThem) {
  const pid_t safari = pid_of("com.apple.Safari");
  const pid_t textedit = pid_of("com.apple.TextEdit");
  const WindowNumber start = window_titled("Start Page");
  const auto address = *sim::ax::find(safari, "AXTextField");
  const auto since = ok({{"op", "events"}, {"since", 0}})["next"];
  const auto pointer = pointer_location();
  const auto order = window_order();

  Event down = mouse(type::LEFT_MOUSE_DOWN, 600, 80);
  down.window_server_fields[field::WINDOW_SERVER_WINDOW] = start;
  sim::events::deliver_to_pid(safari, down);
  Event up = down;
  up.type = type::LEFT_MOUSE_UP;
  sim::events::deliver_to_pid(safari, up);
  sim::events::deliver_to_pid(safari, key(type::KEY_DOWN, 0, 0, u"q"));

  EXPECT_EQ(pointer_location(), pointer);
  EXPECT_EQ(world::read([](const world::World& w) { return w.front; }), textedit);
  EXPECT_EQ(window_order(), order);
  EXPECT_EQ(value_of(safari, address), "https://start.example/q");  // focused and typed while behind

  const auto log = ok({{"op", "events"}, {"since", since}})["events"];
  ASSERT_EQ(log.size(), 3u) << log.dump();
  EXPECT_EQ(log[0]["route"], "pid");
  EXPECT_EQ(log[0]["pid"], safari);
  EXPECT_EQ(log[0]["window"], start);
  EXPECT_EQ(log[0]["type"], 1);
  EXPECT_EQ(log[0]["click_state"], 1);
  EXPECT_EQ(log[2]["text"], "q");
  EXPECT_EQ(log[2]["window"], start);  // Safari's key window

  post(mouse(type::LEFT_MOUSE_DOWN, 600, 80));
  EXPECT_EQ(pointer_location(), (Point{600, 80}));
  EXPECT_EQ(world::read([](const world::World& w) { return w.front; }), safari);
  EXPECT_EQ(window_order().front(), start);
  const auto hid = ok({{"op", "events"}, {"since", since}})["events"].back();
  EXPECT_EQ(hid["route"], "hid");
  EXPECT_EQ(hid["window"], start);
}

// The window-local location places a process-addressed click in its window even where another
// window covers that spot on screen; a window of another process, or a gone process, takes nothing.
TEST_F(Events, ProcessRouteUsesTheWindowLocationAndOnlyThatProcessesWindow) {
  const pid_t safari = pid_of("com.apple.Safari");
  const pid_t firefox = pid_of("org.mozilla.firefox");
  const WindowNumber start = window_titled("Start Page");
  const auto address = *sim::ax::find(safari, "AXTextField");
  const auto frame = bounds_of(start);

  Event down = mouse(type::LEFT_MOUSE_DOWN, -10000, -10000);
  down.window_server_fields[field::WINDOW_SERVER_WINDOW] = start;
  down.window_location = Point{600 - frame.x, 80 - frame.y};
  const auto log_before = ok({{"op", "events"}, {"since", 0}})["next"];
  sim::events::deliver_to_pid(firefox, down);  // not Firefox's window: nothing is pressed there
  sim::events::deliver_to_pid(pid_t{999'999'999}, down);  // no such process: not even logged
  const auto log = ok({{"op", "events"}, {"since", log_before}})["events"];
  ASSERT_EQ(log.size(), 1u);
  EXPECT_EQ(log[0]["pid"], firefox);

  sim::events::deliver_to_pid(safari, down);  // field 51 names the window
  sim::events::deliver_to_pid(safari, key(type::KEY_DOWN, 0, 0, u"b"));
  EXPECT_EQ(value_of(safari, address), "https://start.example/b");
  EXPECT_EQ(pointer_location(), (Point{720, 450}));
}

std::string selected_of(pid_t pid, sim::ax::Token token) {
  pax::Ref out;
  pax::copy_attribute_value(sim::ax::element(pid, token), "AXSelectedText", out);
  return pax::string_utf8(out).value_or("(none)");
}

// A held button belongs to the window it went down in on the global stream: drags select text there,
// and are logged to that window even off it. The same down and drags sent to the process drag nothing.
TEST_F(Events, OnlyTheGlobalStreamDragsWithAHeldButton) {
  const pid_t notes = pid_of("com.apple.Notes");
  const WindowNumber window = window_titled("Notes");
  const auto area = *sim::ax::find(notes, "AXTextArea");
  const auto frame = bounds_of(window);
  auto to_notes = [&](EventType t, double x, double y) {
    Event e = mouse(t, x, y);
    e.window_server_fields[field::WINDOW_SERVER_WINDOW] = window;
    e.window_location = Point{x - frame.x, y - frame.y};
    sim::events::deliver_to_pid(notes, e);
  };
  to_notes(type::LEFT_MOUSE_DOWN, 760, 140);
  to_notes(type::LEFT_MOUSE_DRAGGED, 830, 140);
  to_notes(type::LEFT_MOUSE_UP, 830, 140);
  EXPECT_EQ(selected_of(notes, area), "");

  world::change([&](world::World& w) { world::activate(w, notes); });
  const auto since = ok({{"op", "events"}, {"since", 0}})["next"];
  post(mouse(type::LEFT_MOUSE_DOWN, 760, 140));
  post(mouse(type::LEFT_MOUSE_DRAGGED, 400, 140));  // off the window, over Safari's
  EXPECT_EQ(selected_of(notes, area), "G");
  post(mouse(type::LEFT_MOUSE_DRAGGED, 830, 140));
  post(mouse(type::LEFT_MOUSE_UP, 830, 140));
  EXPECT_EQ(selected_of(notes, area), "roceries");
  const auto hid = ok({{"op", "events"}, {"since", since}})["events"];
  for (const auto& e : hid) {
    EXPECT_EQ(e["route"], "hid");
    EXPECT_EQ(e["window"], window) << e.dump();
  }
  // The button is up: a drag alone selects nothing more.
  post(mouse(type::LEFT_MOUSE_DRAGGED, 760, 140));
  EXPECT_EQ(selected_of(notes, area), "roceries");
}

// Only enabled taps get callbacks, only for the types in their mask, in posting order, and only
// while the main loop runs in the default mode. Field 41 carries the poster, field 42 stays.
TEST_F(Events, TapsSeeMaskedTypesInOrderFromBothRoutes) {
  const pid_t notes = pid_of("com.apple.Notes");
  Recorder keys_and_downs(mask_bit(type::KEY_DOWN) | mask_bit(type::LEFT_MOUSE_DOWN));
  Recorder disabled(~std::uint64_t{0});
  keys_and_downs.tap->enable(true);

  post(mouse(type::MOUSE_MOVED, 10, 10));
  post(key(type::KEY_DOWN, 4));
  Event marked = mouse(type::LEFT_MOUSE_DOWN, 10, 10);
  set_integer_field(marked, field::SOURCE_USER_DATA, 0x6d6f7276);
  sim::events::deliver_to_pid(notes, marked);
  post(key(type::KEY_UP, 4));
  sim::events::post_from(0, key(type::KEY_DOWN, 5));

  run_main_loop("some.private.mode");
  EXPECT_TRUE(keys_and_downs.seen->empty());
  run_main_loop();
  EXPECT_EQ(keys_and_downs.types(), (std::vector<EventType>{type::KEY_DOWN, type::LEFT_MOUSE_DOWN, type::KEY_DOWN}));
  EXPECT_TRUE(disabled.seen->empty());
  const auto& s = *keys_and_downs.seen;
  EXPECT_EQ(integer_field(s[0].event, field::KEYBOARD_KEYCODE), 4);
  EXPECT_EQ(integer_field(s[0].event, field::SOURCE_UNIX_PROCESS_ID), process::self());
  EXPECT_EQ(integer_field(s[1].event, field::SOURCE_USER_DATA), 0x6d6f7276);
  EXPECT_EQ(integer_field(s[1].event, field::SOURCE_UNIX_PROCESS_ID), process::self());
  EXPECT_EQ(integer_field(s[2].event, field::SOURCE_UNIX_PROCESS_ID), 0);
}

// The system switches a tap off and tells its callback; a callback that switches it back on sees
// the next event, one that does not sees nothing more.
TEST_F(Events, SystemDisablesTapsAndTheCallbackMayEnableThemAgain) {
  Recorder again(mask_bit(type::KEY_DOWN), true);
  Recorder stays_off(mask_bit(type::KEY_DOWN));
  again.tap->enable(true);
  stays_off.tap->enable(true);
  faults::set("event_tap_timeout", faults::Fault::fail(-1).times(1));

  post(key(type::KEY_DOWN, 1));  // lost to the time-out
  run_main_loop();
  EXPECT_TRUE(again.tap->enabled());
  EXPECT_FALSE(stays_off.tap->enabled());
  post(key(type::KEY_DOWN, 2));
  run_main_loop();

  EXPECT_EQ(again.types(), (std::vector<EventType>{type::TAP_DISABLED_BY_TIMEOUT, type::KEY_DOWN}));
  EXPECT_EQ(integer_field(again.seen->back().event, field::KEYBOARD_KEYCODE), 2);
  EXPECT_EQ(stays_off.types(), (std::vector<EventType>{type::TAP_DISABLED_BY_TIMEOUT}));
}

// Buttons and keys that went down on either route and have not come up, as the world op reports.
TEST_F(Events, HeldButtonsAndKeysFollowDownsAndUpsOnBothRoutes) {
  const pid_t notes = pid_of("com.apple.Notes");
  auto right = [](EventType t) {
    Event e = *create_mouse(nullptr, t, {5, 5}, MouseButton::Right);
    return e;
  };
  struct Case {
    std::function<void()> act;
    json buttons, keys;
  };
  const Case cases[] = {
      {[] { post(mouse(type::LEFT_MOUSE_DOWN, 5, 5)); }, {"left"}, json::array()},
      {[&] { sim::events::deliver_to_pid(notes, right(type::RIGHT_MOUSE_DOWN)); }, {"left", "right"}, json::array()},
      {[] { post(mouse(type::LEFT_MOUSE_UP, 5, 5)); }, {"right"}, json::array()},
      {[&] { sim::events::deliver_to_pid(notes, key(type::KEY_DOWN, 0)); }, {"right"}, {0}},
      {[] { post(key(type::FLAGS_CHANGED, 55, flag::COMMAND)); }, {"right"}, {0, 55}},
      {[] { post(key(type::FLAGS_CHANGED, 55, 0)); }, {"right"}, {0}},
      {[&] { sim::events::deliver_to_pid(notes, right(type::RIGHT_MOUSE_UP)); }, json::array(), {0}},
      {[] { post(key(type::KEY_UP, 0)); }, json::array(), json::array()},
      // A key let go in an application that has quit since it went down is not held.
      {[&] { sim::events::deliver_to_pid(notes, key(type::KEY_DOWN, 1)); }, json::array(), {1}},
      {[&] {
         world::change([&](world::World& w) { world::terminate(w, notes); });
         sim::events::deliver_to_pid(notes, key(type::KEY_UP, 1));
       },
       json::array(), json::array()},
  };
  for (std::size_t i = 0; i < std::size(cases); ++i) {
    cases[i].act();
    const auto held = ok({{"op", "world"}})["held"];
    EXPECT_EQ(held["buttons"], cases[i].buttons) << "after step " << i;
    EXPECT_EQ(held["keys"], cases[i].keys) << "after step " << i;
  }
}

// Creation can be refused, for every kind at once or one kind; the null event reads the pointer.
TEST_F(Events, CreationFaultsAndTheNullEvent) {
  EXPECT_EQ(create(nullptr)->location, pointer_location());
  ASSERT_EQ(warp_pointer({3, 4}), 0);
  EXPECT_EQ(create(nullptr)->location, (Point{3, 4}));
  {
    faults::Scoped all("event_create", faults::Fault::fail(-1));
    EXPECT_EQ(create(nullptr), nullptr);
    EXPECT_EQ(create_keyboard(nullptr, 0, true), nullptr);
    EXPECT_EQ(create_scroll(nullptr, ScrollUnit::Line, 1, 3), nullptr);
  }
  faults::Scoped mice("event_create_mouse", faults::Fault::fail(-1));
  EXPECT_EQ(create_mouse(nullptr, type::MOUSE_MOVED, {1, 1}, MouseButton::Left), nullptr);
  EXPECT_NE(create_keyboard(nullptr, 0, true), nullptr);
  Event e;
  set_unicode_string(e, std::u16string(30, u'x'));
  EXPECT_EQ(e.unicode.size(), MAX_UNICODE_LENGTH);
}

// The cursor hidden for good, or for a while on the platform clock.
TEST_F(Events, CursorHiddenAndShownAgain) {
  auto manual = clock::install_manual();
  EXPECT_TRUE(cursor_visible());
  sim::events::set_cursor_visible(false);
  EXPECT_FALSE(cursor_visible());
  sim::events::set_cursor_visible(true);
  sim::events::hide_cursor_for(std::chrono::milliseconds(40));
  EXPECT_FALSE(cursor_visible());
  manual->advance(std::chrono::milliseconds(39));
  EXPECT_FALSE(cursor_visible());
  manual->advance(std::chrono::milliseconds(1));
  EXPECT_TRUE(cursor_visible());
  clock::uninstall_manual();
}

// Runs a person op on another thread while this one serves the main loop, so that the taps' callbacks
// run before the op answers; `on_answer` runs on that thread as soon as the answer came.
void person_serving_taps(const json& steps, const std::function<void()>& on_answer = {}) {
  std::atomic<bool> done{false};
  std::thread person([&] {
    ok({{"op", "person"}, {"do", steps}});
    if (on_answer) on_answer();
    done = true;
  });
  while (!done) run_main_loop();
  person.join();
}

// The person's clicks name the normal window under the pointer in fields 91 and 92, unless the
// window server names none.
TEST_F(Events, PersonClickNamesTheWindowUnderThePointer) {
  Recorder downs(mask_bit(type::LEFT_MOUSE_DOWN));
  downs.tap->enable(true);
  person_serving_taps({{{"click", {600, 80}}}});
  {
    faults::Scoped none("window_under_pointer", faults::Fault::fail(-1));
    person_serving_taps({{{"click", {600, 80}}}});
  }
  ASSERT_EQ(downs.seen->size(), 2u);
  const auto& first = (*downs.seen)[0].event;
  EXPECT_EQ(integer_field(first, field::WINDOW_UNDER_POINTER), window_titled("Start Page"));
  EXPECT_EQ(integer_field(first, field::WINDOW_UNDER_POINTER_THAT_CAN_HANDLE), window_titled("Start Page"));
  EXPECT_EQ(integer_field((*downs.seen)[1].event, field::WINDOW_UNDER_POINTER), 0);
}

// The person's application switch is a Command-Tab on the HID route that a tap sees as the person's
// own input (source pid 0, no marker), and the person's answer comes after the tap's callbacks.
TEST_F(Events, PersonActivateIsCommandTabSeenByTheTapBeforeTheAnswer) {
  const pid_t safari = pid_of("com.apple.Safari");
  Recorder all(~std::uint64_t{0});
  all.tap->enable(true);
  std::size_t seen_at_answer = 0;
  person_serving_taps({{{"activate", "com.apple.Safari"}}}, [&] { seen_at_answer = all.seen->size(); });

  ASSERT_EQ(seen_at_answer, 4u);
  const auto& s = *all.seen;
  EXPECT_EQ(s[0].type, type::FLAGS_CHANGED);
  EXPECT_EQ(integer_field(s[0].event, field::KEYBOARD_KEYCODE), 55);
  EXPECT_EQ(s[0].event.flags & flag::COMMAND, flag::COMMAND);
  EXPECT_EQ(s[1].type, type::KEY_DOWN);
  EXPECT_EQ(integer_field(s[1].event, field::KEYBOARD_KEYCODE), 48);
  EXPECT_EQ(s[1].event.flags & flag::COMMAND, flag::COMMAND);
  EXPECT_EQ(s[3].type, type::FLAGS_CHANGED);
  EXPECT_EQ(s[3].event.flags & flag::COMMAND, 0u);
  for (const auto& e : s) {
    EXPECT_EQ(integer_field(e.event, field::SOURCE_UNIX_PROCESS_ID), 0);
    EXPECT_EQ(integer_field(e.event, field::SOURCE_USER_DATA), 0);
  }
  EXPECT_EQ(world::read([](const world::World& w) { return w.front; }), safari);
  EXPECT_EQ(ok({{"op", "world"}})["held"]["keys"], json::array());
}

// The person's key chord, too, reaches the session tap as the person's own input before the answer.
TEST_F(Events, PersonKeyIsSeenByTheTapBeforeTheAnswer) {
  Recorder all(~std::uint64_t{0});
  all.tap->enable(true);
  std::size_t seen_at_answer = 0;
  person_serving_taps({{{"key", "ctrl+a"}}}, [&] { seen_at_answer = all.seen->size(); });

  ASSERT_EQ(seen_at_answer, 4u);
  const auto& s = *all.seen;
  const EventType types[] = {type::FLAGS_CHANGED, type::KEY_DOWN, type::KEY_UP, type::FLAGS_CHANGED};
  const std::int64_t codes[] = {59, 0, 0, 59};
  for (std::size_t i = 0; i < 4; ++i) {
    EXPECT_EQ(s[i].type, types[i]) << i;
    EXPECT_EQ(integer_field(s[i].event, field::KEYBOARD_KEYCODE), codes[i]) << i;
    EXPECT_EQ(s[i].event.flags & flag::CONTROL, i < 3 ? flag::CONTROL : 0u) << i;
    EXPECT_EQ(integer_field(s[i].event, field::SOURCE_UNIX_PROCESS_ID), 0) << i;
    EXPECT_EQ(integer_field(s[i].event, field::SOURCE_USER_DATA), 0) << i;
  }
  EXPECT_EQ(ok({{"op", "world"}})["held"]["keys"], json::array());
}

// An application told to activate on input comes forward at a delivered key down; one told to show
// a panel orders one window "Panel" in front of the front application's window, once, and stays
// behind.
TEST_F(Events, OnInputActivateAndPanel) {
  const pid_t notes = pid_of("com.apple.Notes");
  const pid_t firefox = pid_of("org.mozilla.firefox");
  const pid_t textedit = pid_of("com.apple.TextEdit");
  ok({{"op", "app"}, {"bundle_id", "org.mozilla.firefox"}, {"on_input", "panel"}});

  Event down = mouse(type::LEFT_MOUSE_DOWN, 0, 0);
  down.window_server_fields[field::WINDOW_SERVER_WINDOW] = window_titled("Settings");
  sim::events::deliver_to_pid(firefox, down);
  sim::events::deliver_to_pid(firefox, key(type::KEY_DOWN, 1));
  const auto windows = ok({{"op", "world"}})["windows"];
  std::vector<std::string> normal;
  for (const auto& w : windows)
    if (w["layer"] == 0 && w["on_screen"] == true) normal.push_back(w["title"]);
  ASSERT_GE(normal.size(), 2u);
  EXPECT_EQ(normal[0], "Panel");
  EXPECT_EQ(std::count(normal.begin(), normal.end(), "Panel"), 1);
  EXPECT_EQ(world::read([](const world::World& w) { return w.front; }), textedit);

  ok({{"op", "app"}, {"bundle_id", "com.apple.Notes"}, {"on_input", "activate"}});
  sim::events::deliver_to_pid(notes, key(type::KEY_UP, 1));  // only downs count
  EXPECT_EQ(world::read([](const world::World& w) { return w.front; }), textedit);
  sim::events::deliver_to_pid(notes, key(type::KEY_DOWN, 1));
  EXPECT_EQ(world::read([](const world::World& w) { return w.front; }), notes);
}

}  // namespace
}  // namespace platform::events
