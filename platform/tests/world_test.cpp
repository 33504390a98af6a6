#include "platform/world.h"

#include <gtest/gtest.h>

#include <atomic>
#include <thread>

#include "platform/permissions.h"
#include "platform/scene.h"
#include "platform/window_server.h"
#include "platform/workspace.h"

namespace platform::world {
namespace {

// A small desktop: two applications, windows front to back a1, b1, a2, one floating panel.
struct Desk {
  World w;
  pid_t a = 0, b = 0;
  WindowNumber a1 = 0, a2 = 0, b1 = 0, panel = 0;

  Desk() {
    w.displays.push_back({1, {0, 0, 1440, 900}, true, true, true, false, 2.0});
    a = add_process(w, {.name = "Alpha", .bundle_id = "com.example.alpha"});
    b = add_process(w, {.name = "Beta", .bundle_id = "com.example.beta"});
    a2 = add_window(w, {.owner = a, .bounds = {0, 0, 100, 100}, .title = "a2"});
    b1 = add_window(w, {.owner = b, .bounds = {10, 10, 100, 100}, .title = "b1"});
    a1 = add_window(w, {.owner = a, .bounds = {20, 20, 100, 100}, .title = "a1"});
    panel = add_window(w, {.owner = b, .bounds = {0, 0, 50, 50}, .layer = level::FLOATING, .title = "panel"});
    w.front = a;
  }

  std::vector<WindowNumber> order() const {
    std::vector<WindowNumber> out;
    for (auto& x : w.windows) out.push_back(x.number);
    return out;
  }
};

TEST(WindowOrder, NewWindowsGoInFrontOfTheirLayerOnly) {
  Desk d;
  EXPECT_EQ(d.order(), (std::vector{d.panel, d.a1, d.b1, d.a2}));
  EXPECT_NE(d.a1, d.a2);
  EXPECT_TRUE(is_simulated_pid(d.a) && is_simulated_pid(d.b));
  EXPECT_NE(d.a, d.b);
}

TEST(WindowOrder, Operations) {
  struct Case {
    const char* name;
    std::function<bool(Desk&)> op;
    std::function<std::vector<WindowNumber>(const Desk&)> expected;
  };
  const std::vector<Case> cases = {
      {"bring the back window to front (stays under the floating layer)",
       [](Desk& d) { return bring_to_front(d.w, d.a2); },
       [](const Desk& d) { return std::vector{d.panel, d.a2, d.a1, d.b1}; }},
      {"bring the floating panel to front changes nothing",
       [](Desk& d) { return bring_to_front(d.w, d.panel); },
       [](const Desk& d) { return std::vector{d.panel, d.a1, d.b1, d.a2}; }},
      {"order out keeps the place", [](Desk& d) { return order_out(d.w, d.b1); },
       [](const Desk& d) { return std::vector{d.panel, d.a1, d.b1, d.a2}; }},
      {"close removes", [](Desk& d) { return close_window(d.w, d.a1); },
       [](const Desk& d) { return std::vector{d.panel, d.b1, d.a2}; }},
      {"activate brings the app's windows forward in their own order",
       [](Desk& d) { return activate(d.w, d.b) && activate(d.w, d.a); },
       [](const Desk& d) { return std::vector{d.panel, d.a1, d.a2, d.b1}; }},
      {"terminate closes the app's windows", [](Desk& d) { return terminate(d.w, d.a); },
       [](const Desk& d) { return std::vector{d.panel, d.b1}; }},
  };
  for (auto& c : cases) {
    Desk d;
    EXPECT_TRUE(c.op(d)) << c.name;
    EXPECT_EQ(d.order(), c.expected(d)) << c.name;
  }

  Desk d;
  EXPECT_FALSE(bring_to_front(d.w, 999));
  EXPECT_FALSE(order_out(d.w, 999));
  EXPECT_FALSE(set_bounds(d.w, 999, {}));
  EXPECT_FALSE(close_window(d.w, 999));
  EXPECT_FALSE(activate(d.w, 12345));
}

TEST(WindowOrder, OrderedOutWindowComesBackOnBringToFront) {
  Desk d;
  ASSERT_TRUE(order_out(d.w, d.a2));
  EXPECT_FALSE(effectively_on_screen(d.w, *find_window(d.w, d.a2)));
  ASSERT_TRUE(bring_to_front(d.w, d.a2));
  EXPECT_TRUE(effectively_on_screen(d.w, *find_window(d.w, d.a2)));
  ASSERT_TRUE(set_bounds(d.w, d.a2, {5, 6, 7, 8}));
  EXPECT_EQ(find_window(d.w, d.a2)->bounds, (Rect{5, 6, 7, 8}));
}

TEST(FrontApplication, FollowsActivationHidingAndTermination) {
  Desk d;
  EXPECT_TRUE(activate(d.w, d.b));
  EXPECT_EQ(d.w.front, d.b);
  // Hiding the front application hands the front to the owner of the frontmost visible window.
  EXPECT_TRUE(set_hidden(d.w, d.b, true));
  EXPECT_FALSE(effectively_on_screen(d.w, *find_window(d.w, d.b1)));
  EXPECT_EQ(d.w.front, d.a);
  // Activation unhides.
  EXPECT_TRUE(activate(d.w, d.b));
  EXPECT_FALSE(find_process(d.w, d.b)->hidden);
  EXPECT_TRUE(terminate(d.w, d.b));
  EXPECT_EQ(d.w.front, d.a);
  EXPECT_FALSE(activate(d.w, d.b));  // gone for good
  EXPECT_FALSE(terminate(d.w, d.b));
  EXPECT_TRUE(terminate(d.w, d.a));
  EXPECT_EQ(d.w.front, 0);
}

class GlobalWorld : public ::testing::Test {
 protected:
  void TearDown() override { reset(); }
};

TEST_F(GlobalWorld, InterfacesReportTheInstalledWorld) {
  Desk d;
  d.w.permissions.screen_recording = false;
  install(d.w);

  auto list = window_server::window_list(window_server::ListOption::OnScreenOnly);
  ASSERT_TRUE(list);
  ASSERT_EQ(list->size(), 4u);
  EXPECT_EQ((*list)[1].number, d.a1);
  EXPECT_EQ((*list)[1].owner_name, "Alpha");
  EXPECT_FALSE((*list)[1].name.has_value()) << "titles need the screen-recording permission";
  EXPECT_FALSE(permissions::preflight_screen_capture());

  auto front = workspace::frontmost_application();
  ASSERT_TRUE(front);
  EXPECT_EQ(front->pid, d.a);
  EXPECT_EQ(front->bundle_id, "com.example.alpha");
  EXPECT_TRUE(front->active);

  // Changes through one interface show in the others.
  ASSERT_TRUE(workspace::hide(d.b));
  list = window_server::window_list(window_server::ListOption::OnScreenOnly);
  ASSERT_TRUE(list);
  EXPECT_EQ(list->size(), 2u);
  auto all = window_server::window_list(window_server::ListOption::All);
  ASSERT_TRUE(all);
  EXPECT_EQ(all->size(), 4u);
  ASSERT_TRUE(workspace::activate(d.b));
  EXPECT_EQ(workspace::frontmost_application()->pid, d.b);
  EXPECT_EQ(window_server::window_list(window_server::ListOption::OnScreenOnly)->at(1).number, d.b1);
}

TEST_F(GlobalWorld, DictionaryFormsCarryThePlatformKeysAndTheTestsOddities) {
  namespace key = window_server::key;
  Desk d;
  find_window(d.w, d.b1)->sharing.reset();
  find_window(d.w, d.a2)->overrides = {{key::LAYER, nullptr}, {key::OWNER_PID, "not a number"}};
  find_window(d.w, d.panel)->overrides = 42;
  d.w.session.locked = true;
  install(d.w);

  auto list = window_server::window_list_entries(window_server::ListOption::OnScreenOnly);
  ASSERT_TRUE(list);
  ASSERT_EQ(list->size(), 4u);
  EXPECT_EQ((*list)[0], 42);
  const auto& a1 = (*list)[1];
  EXPECT_EQ(a1[key::NUMBER], d.a1);
  EXPECT_EQ(a1[key::OWNER_PID], d.a);
  EXPECT_EQ(a1[key::OWNER_NAME], "Alpha");
  EXPECT_EQ(a1[key::LAYER], 0);
  EXPECT_EQ(a1[key::ALPHA], 1.0);
  EXPECT_EQ(a1[key::BOUNDS], (nlohmann::json{{"X", 20.0}, {"Y", 20.0}, {"Width", 100.0}, {"Height", 100.0}}));
  EXPECT_EQ(a1[key::IS_ON_SCREEN], true);
  EXPECT_EQ(a1[key::NAME], "a1");
  EXPECT_EQ(a1[key::SHARING_STATE], 1);
  EXPECT_FALSE((*list)[2].contains(key::SHARING_STATE));
  EXPECT_FALSE((*list)[3].contains(key::LAYER));
  EXPECT_EQ((*list)[3][key::OWNER_PID], "not a number");

  change([](World& w) { w.permissions.screen_recording = false; });
  EXPECT_FALSE(window_server::window_list_entries(window_server::ListOption::All)->at(1).contains(key::NAME));

  auto session = window_server::session_dictionary();
  ASSERT_TRUE(session);
  EXPECT_EQ((*session)[key::SESSION_ON_CONSOLE], true);
  EXPECT_EQ((*session)[key::SESSION_SCREEN_LOCKED], true);
  change([](World& w) {
    w.session.locked = false;
    w.session.overrides = {{key::SESSION_ON_CONSOLE, 0}};
  });
  session = window_server::session_dictionary();
  EXPECT_FALSE(session->contains(key::SESSION_SCREEN_LOCKED)) << "absent, not false, when unlocked";
  EXPECT_EQ((*session)[key::SESSION_ON_CONSOLE], 0);
}

TEST_F(GlobalWorld, ATerminatedApplicationMayStillBeReported) {
  Desk d;
  install(d.w);
  change([&](World& w) {
    terminate(w, d.b);
    find_process(w, d.b)->still_reported = true;
    terminate(w, d.a);
  });
  auto apps = workspace::running_applications();
  ASSERT_EQ(apps.size(), 1u);
  EXPECT_EQ(apps[0].pid, d.b);
  EXPECT_TRUE(apps[0].terminated);
  EXPECT_FALSE(workspace::frontmost_application().has_value());
}

TEST_F(GlobalWorld, DisplaysAndSession) {
  World w = snapshot();
  w.displays = {{1, {0, 0, 1440, 900}, true, true, true, false, 2.0},
                {7, {1440, 0, 1920, 1080}, false, true, false, true, 1.0},
                {9, {-1920, 0, 1920, 1080}, false, false, false, false, 1.0}};
  w.session.locked = true;
  install(w);
  EXPECT_EQ(window_server::main_display(), 1u);
  EXPECT_EQ(window_server::online_displays().value(), (std::vector<DisplayId>{1, 7}));
  EXPECT_EQ(window_server::active_displays().value(), (std::vector<DisplayId>{1}));
  EXPECT_EQ(window_server::displays_with_rect({1400, 10, 100, 100}).value(), (std::vector<DisplayId>{1, 7}));
  EXPECT_EQ(window_server::displays_with_rect({-10, 10, 5, 5}).value(), (std::vector<DisplayId>{}));
  EXPECT_TRUE(window_server::display_is_asleep(7));
  EXPECT_TRUE(window_server::display_is_builtin(1));
  EXPECT_FALSE(window_server::display_bounds(42).has_value());
  EXPECT_EQ(window_server::display_bounds(7), (Rect{1440, 0, 1920, 1080}));
  ASSERT_TRUE(window_server::session());
  EXPECT_TRUE(window_server::session()->locked);

  change([](World& x) { x.session.exists = false; });
  EXPECT_FALSE(window_server::session().has_value());
}

TEST_F(GlobalWorld, ReadersSeeEveryChangeWhole) {
  // A writer moves windows between two consistent states; readers must never see a mix.
  Desk d;
  set_bounds(d.w, d.a1, {-1, 0, 10, 10});
  set_bounds(d.w, d.a2, {-1, 0, 10, 10});
  install(d.w);
  std::atomic<bool> done{false};
  std::atomic<int> torn{0};
  std::vector<std::thread> readers;
  for (int i = 0; i < 3; ++i) {
    readers.emplace_back([&] {
      while (!done) {
        auto s = snapshot();
        auto* x = find_window(s, d.a1);
        auto* y = find_window(s, d.a2);
        if (x && y && x->bounds.x != y->bounds.x) ++torn;
      }
    });
  }
  for (int i = 0; i < 2000; ++i) {
    change([&](World& w) {
      set_bounds(w, d.a1, {double(i), 0, 10, 10});
      set_bounds(w, d.a2, {double(i), 0, 10, 10});
    });
  }
  done = true;
  for (auto& r : readers) r.join();
  EXPECT_EQ(torn, 0);
}

TEST_F(GlobalWorld, ObserversHearEveryChange) {
  std::atomic<int> calls{0};
  const auto before = generation();
  const int id = add_observer([&] { ++calls; });
  change([](World& w) { w.permissions.accessibility = false; });
  EXPECT_FALSE(permissions::accessibility_trusted());
  const int result = change([](World&) { return 7; });
  EXPECT_EQ(result, 7);
  remove_observer(id);
  change([](World&) {});
  EXPECT_EQ(calls, 2);
  EXPECT_EQ(generation(), before + 3);
}

}  // namespace
}  // namespace platform::world
