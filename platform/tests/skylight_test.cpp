// The simulated private window-server calls: the focus record, the front process, connections and
// their window-ordering notifications, symbols fixed at first use; the preferences and the scene
// members that feed both.
#include "platform/skylight.h"

#include <gtest/gtest.h>

#include <array>
#include <cstring>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <vector>

#include "../sim/ax/state.h"
#include "platform/events.h"
#include "platform/faults.h"
#include "platform/preferences.h"
#include "platform/process.h"
#include "platform/scene.h"
#include "platform/sim_control.h"
#include "platform/world.h"
#include "support/world_lookup.h"

namespace platform {
namespace {

namespace sky = platform::skylight;
using nlohmann::json;
using testing::pid_of;

constexpr const char* SCENE = R"({
  "displays": [{"id": 1, "bounds": [0, 0, 1440, 900], "main": true}],
  "applications": [
    {"name": "Person", "bundle_id": "com.example.person"},
    {"name": "Editor", "bundle_id": "com.example.editor"},
    {"name": "Agent", "bundle_id": "com.example.agent", "app": false}],
  "windows": [
    {"owner": "com.example.person", "number": 2001, "title": "Mine", "bounds": [0, 24, 800, 600]},
    {"owner": "com.example.editor", "number": 2002, "title": "First", "bounds": [100, 100, 600, 400],
     "tree": {"children": [{"role": "AXTextArea", "frame": [110, 130, 500, 300], "focused": true}]}},
    {"owner": "com.example.editor", "number": 2003, "title": "Second", "bounds": [300, 200, 600, 400],
     "tree": {"children": [{"role": "AXTextArea", "frame": [310, 230, 500, 300]}]}}],
  "front": "com.example.person",
  "preferences": {"InitialKeyRepeat": 25, "KeyRepeat": 1.5, "Name": "fast"}
})";

template <typename F>
F entry(std::string_view name) {
  return reinterpret_cast<F>(sky::symbol(name));
}

json ask(const json& request) { return json::parse(sim::control::answer(request.dump())); }

std::array<std::uint8_t, sky::FOCUS_RECORD_BYTES> record(std::uint32_t window, std::uint8_t action) {
  std::array<std::uint8_t, sky::FOCUS_RECORD_BYTES> r{};
  r[0x04] = 0xF8;
  r[0x08] = 0x0D;
  std::memcpy(&r[0x3C], &window, 4);
  r[0x8A] = action;
  return r;
}

class SkyLight : public ::testing::Test {
 protected:
  void SetUp() override {
    auto w = scene::parse(SCENE, "skylight");
    ASSERT_TRUE(w) << w.error();
    world::install(std::move(*w));
    sim::skylight::reset_symbols();
    editor_ = pid_of("com.example.editor");
    person_ = pid_of("com.example.person");
  }
  void TearDown() override {
    faults::reset();
    world::reset();
    sim::skylight::reset_symbols();
  }

  sky::ProcessSerialNumber psn(pid_t pid) {
    sky::ProcessSerialNumber out;
    EXPECT_EQ(entry<sky::GetProcessForPid>(sky::GET_PROCESS_FOR_PID)(pid, &out), 0);
    return out;
  }
  std::optional<WindowNumber> key_of(pid_t pid) { return sim::ax::focused_window(pid); }
  // The primer pair a focus record is followed by: a left down and up far outside the window.
  static void primer(pid_t pid, WindowNumber window) {
    const auto post = entry<sky::PostToPid>(sky::POST_TO_PID);
    for (auto t : {events::type::LEFT_MOUSE_DOWN, events::type::LEFT_MOUSE_UP}) {
      auto e = events::create_mouse(nullptr, t, {-10000, -10000}, events::MouseButton::Left);
      e->window_server_fields[sky::FIELD_WINDOW] = window;
      e->window_location = events::Point{-10000, -10000};
      post(pid, e.get());
    }
  }
  // The window whose element holds the application's keyboard focus; 0 for none.
  WindowNumber focus_in(pid_t pid) {
    return world::read([&](const world::World& w) -> WindowNumber {
      const auto* app = ax_tree::app_of(w, pid);
      if (!app || app->focus == 0) return 0;
      return app->elements.at(ax_tree::top_window(*app, app->focus)).window;
    });
  }

  pid_t editor_ = 0;
  pid_t person_ = 0;
};

TEST_F(SkyLight, FocusRecordMakesAWindowKeyInItsApplicationOnly) {
  auto post = entry<sky::PostEventRecordTo>(sky::POST_EVENT_RECORD_TO);
  const auto process = psn(editor_);
  const auto pointer = world::read([](const world::World& w) { return w.pointer; });
  const auto since = ask({{"op", "events"}, {"since", 0}})["ok"]["next"].get<std::uint64_t>();
  ASSERT_EQ(key_of(editor_), 2002u);
  ASSERT_EQ(focus_in(editor_), 2002u);

  auto focus = record(2003, 1);
  ASSERT_EQ(post(&process, focus.data()), 0);
  primer(editor_, 2003);
  EXPECT_EQ(key_of(editor_), 2003u);
  EXPECT_EQ(focus_in(editor_), 0u);  // the second window never held a focused element
  // The person keeps their front application, key window, pointer and window order.
  const auto world_state = ask({{"op", "world"}})["ok"];
  EXPECT_EQ(world_state["front"]["pid"], person_);
  EXPECT_EQ(world_state["key_window"], (json{{"pid", person_}, {"window", 2001}}));
  EXPECT_EQ(world::read([](const world::World& w) { return w.pointer; }), pointer);
  EXPECT_EQ(world_state["windows"][0]["window"], 2001);

  // Back to the first window: its focused element comes back with it.
  auto back = record(2002, 1);
  ASSERT_EQ(post(&process, back.data()), 0);
  primer(editor_, 2002);
  EXPECT_EQ(key_of(editor_), 2002u);
  EXPECT_EQ(focus_in(editor_), 2002u);
  auto resign = record(2002, 2);
  ASSERT_EQ(post(&process, resign.data()), 0);
  EXPECT_EQ(key_of(editor_), std::nullopt);
  // Coming to the front makes the main window key again.
  world::change([&](world::World& w) { world::activate(w, editor_); });
  EXPECT_EQ(key_of(editor_), 2002u);

  const auto events = ask({{"op", "events"}, {"since", since}})["ok"]["events"];
  std::vector<json> seen;
  for (const auto& e : events) seen.push_back({e["route"], e["pid"], e["window"], e.value("action", json(nullptr))});
  std::erase_if(seen, [](const json& e) { return e[3].is_null(); });  // the primers
  EXPECT_EQ(seen, (std::vector<json>{{"pid", editor_, 2003, "focus"},
                                     {"pid", editor_, 2002, "focus"},
                                     {"pid", editor_, 2002, "defocus"}}));
}

TEST_F(SkyLight, FocusRecordsOtherThanTheExactLayoutAreRefused) {
  auto post = entry<sky::PostEventRecordTo>(sky::POST_EVENT_RECORD_TO);
  const auto process = psn(editor_);
  struct Case {
    const char* what;
    std::size_t offset;
    std::uint8_t value;
  };
  for (const auto& c : {Case{"length", 0x04, 0xF7}, Case{"kind", 0x08, 0x0C}, Case{"stray byte", 0x10, 1},
                        Case{"last byte", 0xF7, 1}, Case{"action", 0x8A, 3}, Case{"action none", 0x8A, 0}}) {
    auto r = record(2003, 1);
    r[c.offset] = c.value;
    EXPECT_NE(post(&process, r.data()), 0) << c.what;
  }
  // Any one byte outside the window id, changed, is refused.
  for (std::size_t offset = 0; offset < sky::FOCUS_RECORD_BYTES; ++offset) {
    if (offset >= 0x3C && offset < 0x40) continue;
    auto r = record(2003, 1);
    r[offset] ^= 0x80;
    EXPECT_NE(post(&process, r.data()), 0) << "offset " << offset;
  }
  auto other = record(2001, 1);  // the person's window is not the editor's
  EXPECT_NE(post(&process, other.data()), 0);
  EXPECT_EQ(key_of(editor_), 2002u);
}

// When the front application's key window resigned, the person has no key window until they click
// one: a click on the very window that resigned makes it key again.
TEST_F(SkyLight, ResignedKeyWindowOfTheFrontApplicationComesBackWithThePersonsClick) {
  world::change([&](world::World& w) { world::activate(w, editor_); });
  ASSERT_EQ(ask({{"op", "world"}})["ok"]["key_window"], (json{{"pid", editor_}, {"window", 2002}}));
  const auto process = psn(editor_);
  auto resign = record(2002, 2);
  ASSERT_EQ(entry<sky::PostEventRecordTo>(sky::POST_EVENT_RECORD_TO)(&process, resign.data()), 0);
  EXPECT_EQ(ask({{"op", "world"}})["ok"]["key_window"], json(nullptr));

  ASSERT_TRUE(ask({{"op", "person"}, {"do", {{{"click", {150, 150}}}}}}).contains("ok"));
  EXPECT_EQ(key_of(editor_), 2002u);
  EXPECT_EQ(ask({{"op", "world"}})["ok"]["key_window"], (json{{"pid", editor_}, {"window", 2002}}));
}

TEST_F(SkyLight, ProcessesAndConnections) {
  auto get_psn = entry<sky::GetProcessForPid>(sky::GET_PROCESS_FOR_PID);
  sky::ProcessSerialNumber out;
  EXPECT_NE(get_psn(pid_of("com.example.agent"), &out), 0);  // not a GUI process
  EXPECT_NE(get_psn(world::SIM_PID_BASE + 99'999, &out), 0);
  // A window's owner through its connection, and this process's own connection.
  auto owner_of = entry<sky::GetWindowOwner>(sky::GET_WINDOW_OWNER);
  auto pid_of_connection = entry<sky::ConnectionGetPid>(sky::CONNECTION_GET_PID);
  const auto main = entry<sky::MainConnectionId>(sky::MAIN_CONNECTION_ID)();
  sky::ConnectionId owner = 0;
  pid_t pid = 0;
  ASSERT_EQ(owner_of(main, 2003, &owner), 0);
  ASSERT_EQ(pid_of_connection(owner, &pid), 0);
  EXPECT_EQ(pid, editor_);
  ASSERT_EQ(pid_of_connection(main, &pid), 0);
  EXPECT_EQ(pid, process::self());
  EXPECT_NE(owner_of(main, 9999, &owner), 0);
  {
    faults::Scoped broken(std::string(sky::GET_WINDOW_OWNER), faults::Fault::fail(1000));
    EXPECT_EQ(owner_of(main, 2003, &owner), 1000);
  }
}

TEST_F(SkyLight, FrontProcessWithAWindowRaisesItAndTellsTheWatchers) {
  sky::ConnectionId connection = 0;
  ASSERT_EQ(entry<sky::NewConnection>(sky::NEW_CONNECTION)(0, &connection), 0);
  static std::vector<std::vector<std::uint8_t>> notified;
  notified.clear();
  auto proc = +[](std::uint32_t type, const void* data, std::uint32_t length, void*) {
    EXPECT_EQ(type, sky::WINDOW_ORDERED);
    const auto* bytes = static_cast<const std::uint8_t*>(data);
    notified.emplace_back(bytes, bytes + length);
  };
  ASSERT_EQ(entry<sky::RegisterConnectionNotifyProc>(sky::REGISTER_CONNECTION_NOTIFY_PROC)(connection, proc,
                                                                                           sky::WINDOW_ORDERED, nullptr),
            0);
  const std::uint32_t watched = 2003;
  auto request = entry<sky::RequestNotificationsForWindows>(sky::REQUEST_NOTIFICATIONS_FOR_WINDOWS);
  ASSERT_EQ(request(connection, &watched, 1), 0);
  auto next = entry<sky::CreateNextEvent>(sky::CREATE_NEXT_EVENT);

  // An unwatched window ordered in tells nobody.
  ASSERT_TRUE(sim::skylight::order_in(2001));
  EXPECT_EQ(next(connection), nullptr);

  const auto process = psn(editor_);
  ASSERT_EQ(entry<sky::SetFrontProcessWithOptions>(sky::SET_FRONT_PROCESS_WITH_OPTIONS)(&process, 2003,
                                                                                       sky::FRONT_WITH_WINDOW),
            0);
  const auto state = ask({{"op", "world"}})["ok"];
  EXPECT_EQ(state["front"]["pid"], editor_);
  EXPECT_EQ(state["windows"][0]["window"], 2003);
  EXPECT_EQ(state["key_window"], (json{{"pid", editor_}, {"window", 2003}}));

  // The notification is taken with the connection's next event; one event per ordering-in.
  EXPECT_TRUE(notified.empty());
  auto* event = next(connection);
  ASSERT_NE(event, nullptr);
  sky::release_event(event);
  EXPECT_EQ(next(connection), nullptr);
  ASSERT_EQ(notified.size(), 1u);
  EXPECT_EQ(notified[0], (std::vector<std::uint8_t>{0xD3, 0x07, 0, 0}));  // 2003, native order

  ASSERT_EQ(request(connection, nullptr, 0), 0);
  EXPECT_TRUE(sim::skylight::watched_windows(connection).empty());
  ASSERT_TRUE(sim::skylight::order_in(2003));
  EXPECT_EQ(next(connection), nullptr);
}

TEST_F(SkyLight, SymbolsAreFixedAtTheirFirstLookUp) {
  ASSERT_TRUE(sky::resolvable(sky::NEW_CONNECTION));
  world::change([](world::World& w) { w.skylight_missing = {std::string(sky::NEW_CONNECTION)}; });
  EXPECT_TRUE(sky::resolvable(sky::NEW_CONNECTION));
  sim::skylight::reset_symbols();
  EXPECT_FALSE(sky::resolvable(sky::NEW_CONNECTION));
  EXPECT_EQ(sky::symbol("SLSNoSuchCall"), nullptr);
  // The authentication class: present, answering its selector, or not.
  const auto selector = sky::register_selector(sky::AUTHENTICATION_SELECTOR);
  EXPECT_TRUE(sky::responds_to(sky::class_named(sky::AUTHENTICATION_CLASS), selector));
  EXPECT_FALSE(sky::responds_to(sky::class_named(sky::AUTHENTICATION_CLASS), sky::register_selector("new")));
  world::change([](world::World& w) {
    w.skylight_missing = {std::string(sky::AUTHENTICATION_SELECTOR), std::string(sky::RESPONSIBLE_PID)};
  });
  sim::skylight::reset_symbols();
  EXPECT_FALSE(sky::responds_to(sky::class_named(sky::AUTHENTICATION_CLASS), selector));
  EXPECT_EQ(sky::symbol(sky::RESPONSIBLE_PID), nullptr);
}

TEST_F(SkyLight, ResponsibleProcess) {
  const auto agent = pid_of("com.example.agent");
  world::change([&](world::World& w) { world::find_process(w, agent)->responsible = editor_; });
  auto responsible = entry<sky::ResponsiblePid>(sky::RESPONSIBLE_PID);
  EXPECT_EQ(responsible(agent), editor_);
  EXPECT_EQ(responsible(editor_), editor_);
  EXPECT_LE(responsible(world::SIM_PID_BASE + 99'999), 0);
}

TEST_F(SkyLight, PreferencesReadAsTheSceneHoldsThem) {
  using preferences::copy_app_value;
  EXPECT_EQ(copy_app_value(preferences::INITIAL_KEY_REPEAT), preferences::Value(25.0));
  EXPECT_EQ(copy_app_value(preferences::KEY_REPEAT), preferences::Value(1.5));
  EXPECT_EQ(copy_app_value("Name"), preferences::Value(std::string("fast")));
  EXPECT_EQ(copy_app_value("Absent"), preferences::Value(preferences::Missing{}));
  world::change([](world::World& w) { w.preferences["KeyRepeat"] = json::array({1}); });
  EXPECT_EQ(copy_app_value(preferences::KEY_REPEAT), preferences::Value(preferences::Missing{}));
}

TEST(SkyLightScene, MembersAreCheckedLikeTheRest) {
  const std::string head = R"({"displays": [{"id": 1, "bounds": [0, 0, 800, 600]}], )";
  struct Case {
    const char* members;
    const char* refusal;  // nullptr: accepted
  };
  for (const auto& c : {
           Case{R"("skylight_missing": ["SLSNewConnection"], "preferences": {"KeyRepeat": 2}})", nullptr},
           Case{R"("skylight_missing": "SLSNewConnection"})", "/skylight_missing: expected an array"},
           Case{R"("skylight_missing": [1]})", "/skylight_missing/0: expected a string"},
           Case{R"("skylight_missing": ["SLSNewConection"]})", "/skylight_missing/0: no window-server symbol"},
           Case{R"("preferences": []})", "/preferences: expected an object"},
           Case{R"("preferences": {"KeyRepeat": true}})", "/preferences/KeyRepeat: expected a number or a string"},
       }) {
    const auto parsed = scene::parse(head + c.members, "s.json");
    if (!c.refusal) {
      ASSERT_TRUE(parsed) << parsed.error();
      EXPECT_EQ(parsed->skylight_missing, std::vector<std::string>{"SLSNewConnection"});
      EXPECT_EQ(parsed->preferences.at("KeyRepeat"), 2);
    } else {
      ASSERT_FALSE(parsed) << c.members;
      EXPECT_NE(parsed.error().find(c.refusal), std::string::npos) << parsed.error();
    }
  }
}

}  // namespace
}  // namespace platform
