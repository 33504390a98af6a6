// Accessibility observers of the simulated desktop: delivery by thread and mode, registration
// as a message, refusals and faults, and the notifications the one world posts for its changes.
#include <gtest/gtest.h>

#include <atomic>
#include <functional>
#include <string>
#include <thread>
#include <vector>

#include "platform/ax.h"
#include "platform/clock.h"
#include "platform/faults.h"
#include "platform/run_loop.h"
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

constexpr std::string_view MODE = "test.observers";

struct Heard {
  std::string name;
  Ref element;
  std::thread::id thread;
  void* context = nullptr;
};
using Log = std::vector<Heard>;

// The context value is the log to append to.
void record(Observer&, const Ref& element, std::string_view name, void* context) {
  static_cast<Log*>(context)->push_back({std::string(name), element, std::this_thread::get_id(), context});
}

class Observers : public ::testing::Test {
 protected:
  void SetUp() override {
    world::reset();
    textedit = pid_of("com.apple.TextEdit");
    finder = pid_of("com.apple.finder");
    observers_before = sim::live_observers();
  }
  void TearDown() override {
    faults::reset();
    clock::uninstall_manual();
    world::reset();
    EXPECT_EQ(sim::live_observers(), observers_before);
  }

  Ref element(pid_t pid, std::string_view role, std::string_view title = {}) {
    auto t = sim::find(pid, role, title);
    EXPECT_TRUE(t) << role << " " << title;
    return sim::element(pid, t.value_or(0));
  }

  // An observer of `pid` whose source is in this thread's loop in MODE.
  ObserverRef observe(pid_t pid) {
    ObserverRef o;
    EXPECT_EQ(observer_create(pid, &record, o), SUCCESS);
    if (o) RunLoop::current().add_source(observer_get_run_loop_source(o), MODE);
    return o;
  }

  // Runs this thread's loop in MODE without waiting and answers what was heard since the last call.
  Log pump() {
    RunLoop::current().run_in_mode(MODE, 0, false);
    return std::exchange(log, {});
  }
  static std::vector<std::string> names(const Log& l) {
    std::vector<std::string> out;
    for (const auto& h : l) out.push_back(h.name);
    return out;
  }

  pid_t textedit = 0, finder = 0;
  std::int64_t observers_before = 0;
  Log log;
};

TEST_F(Observers, CallbacksRunOnTheSourcesThreadInItsModeOnly) {
  auto o = observe(textedit);
  const Ref app = create_application(textedit);
  ASSERT_EQ(observer_add_notification(o, app, "AXValueChanged", &log), SUCCESS);
  const Ref text = element(textedit, "AXTextArea");

  // Changed from another thread: nothing runs there, nor here until this thread runs the mode.
  std::thread writer([&] { EXPECT_EQ(set_attribute_value(text, "AXValue", string("typed")), SUCCESS); });
  writer.join();
  EXPECT_TRUE(log.empty());
  RunLoop::current().run_in_mode(DEFAULT_MODE, 0, false);
  EXPECT_TRUE(log.empty()) << "another mode does not deliver";
  // Another thread running its own loop in the same mode hears nothing either.
  std::thread other([] { RunLoop::current().run_in_mode(MODE, 0, false); });
  other.join();
  EXPECT_TRUE(log.empty());

  const auto heard = pump();
  ASSERT_EQ(heard.size(), 1u);
  EXPECT_EQ(heard[0].name, "AXValueChanged");
  EXPECT_TRUE(equal(heard[0].element, text)) << "heard through the application element, about the text area";
  EXPECT_EQ(heard[0].thread, std::this_thread::get_id());
  EXPECT_EQ(heard[0].context, &log);

  // Two changes before a run: both in one run, in order.
  ASSERT_EQ(set_attribute_value(text, "AXValue", string("one")), SUCCESS);
  ASSERT_EQ(perform_action(element(textedit, "AXCheckBox", "Wrap"), "AXPress"), SUCCESS);
  const auto both = pump();
  ASSERT_EQ(both.size(), 2u);
  EXPECT_TRUE(equal(both[0].element, text));
  EXPECT_TRUE(equal(both[1].element, element(textedit, "AXCheckBox", "Wrap")));

  // Another application's changes are not heard.
  ASSERT_EQ(set_attribute_value(element(pid_of("com.apple.Notes"), "AXTextArea"), "AXValue", string("x")), SUCCESS);
  EXPECT_TRUE(pump().empty());
  RunLoop::current().remove_source(observer_get_run_loop_source(o), MODE);
}

TEST_F(Observers, AnElementsRegistrationHearsThatElementAloneAndRemovalEndsIt) {
  auto o = observe(textedit);
  const Ref wrap = element(textedit, "AXCheckBox", "Wrap");
  ASSERT_EQ(observer_add_notification(o, wrap, "AXValueChanged", &log), SUCCESS);
  EXPECT_EQ(observer_add_notification(o, wrap, "AXValueChanged", &log), NOTIFICATION_ALREADY_REGISTERED);

  ASSERT_EQ(set_attribute_value(element(textedit, "AXTextArea"), "AXValue", string("x")), SUCCESS);
  EXPECT_TRUE(pump().empty());
  ASSERT_EQ(perform_action(wrap, "AXPress"), SUCCESS);
  EXPECT_EQ(names(pump()), std::vector<std::string>{"AXValueChanged"});

  ASSERT_EQ(observer_remove_notification(o, wrap, "AXValueChanged"), SUCCESS);
  EXPECT_EQ(observer_remove_notification(o, wrap, "AXValueChanged"), NOTIFICATION_NOT_REGISTERED);
  ASSERT_EQ(perform_action(wrap, "AXPress"), SUCCESS);
  EXPECT_TRUE(pump().empty());

  // Dropping the observer takes its source out of every loop; waiting notifications go with it.
  const Ref app = create_application(textedit);
  ASSERT_EQ(observer_add_notification(o, app, "AXValueChanged", &log), SUCCESS);
  ASSERT_EQ(perform_action(wrap, "AXPress"), SUCCESS);
  auto source = observer_get_run_loop_source(o);
  o.reset();
  EXPECT_FALSE(source->valid());
  EXPECT_TRUE(pump().empty());
}

TEST_F(Observers, RefusalsAndFaults) {
  const Ref app = create_application(textedit);
  ObserverRef o;
  ASSERT_EQ(observer_create(textedit, &record, o), SUCCESS);

  // A pid without an application still gets an observer and its element, and refuses every name.
  const pid_t nobody = 12'345'678;
  ObserverRef lone;
  ASSERT_EQ(observer_create(nobody, &record, lone), SUCCESS);
  ASSERT_TRUE(create_application(nobody));
  EXPECT_EQ(observer_add_notification(lone, create_application(nobody), "AXValueChanged", &log), NOTIFICATION_UNSUPPORTED);

  EXPECT_EQ(observer_add_notification(o, create_application(finder), "AXValueChanged", &log), ILLEGAL_ARGUMENT)
      << "an element of another application";
  EXPECT_EQ(observer_add_notification(nullptr, app, "AXValueChanged", &log), INVALID_UI_ELEMENT_OBSERVER);

  sim::AppKnobs knobs;
  knobs.refused_notifications = {"AXMoved"};
  ASSERT_TRUE(sim::set_app_knobs(textedit, knobs));
  EXPECT_EQ(observer_add_notification(o, app, "AXMoved", &log), NOTIFICATION_UNSUPPORTED);
  EXPECT_EQ(observer_add_notification(o, app, "AXResized", &log), SUCCESS);
  knobs.refused_notifications = {"*"};
  ASSERT_TRUE(sim::set_app_knobs(textedit, knobs));
  EXPECT_EQ(observer_add_notification(o, app, "AXTitleChanged", &log), NOTIFICATION_UNSUPPORTED);
  ASSERT_TRUE(sim::set_app_knobs(textedit, {}));

  world::change([](world::World& w) { w.permissions.accessibility = false; });
  EXPECT_EQ(observer_add_notification(o, app, "AXTitleChanged", &log), API_DISABLED);
  world::change([](world::World& w) { w.permissions.accessibility = true; });

  {
    faults::Scoped refused("observer_create", faults::Fault::fail(ILLEGAL_ARGUMENT));
    ObserverRef x;
    EXPECT_EQ(observer_create(textedit, &record, x), ILLEGAL_ARGUMENT);
    EXPECT_FALSE(x);
  }
  {
    faults::Scoped null("observer_create_null", faults::Fault::fail(0));
    ObserverRef x;
    EXPECT_EQ(observer_create(textedit, &record, x), SUCCESS);
    EXPECT_FALSE(x);
  }
  {
    faults::Scoped sourceless("observer_run_loop_source", faults::Fault::fail(0));
    ObserverRef x;
    ASSERT_EQ(observer_create(textedit, &record, x), SUCCESS);
    EXPECT_FALSE(observer_get_run_loop_source(x));
  }
}

TEST_F(Observers, AddingIsAMessageBoundedByTheElementsTimeOut) {
  auto manual = clock::install_manual();
  ObserverRef o;
  ASSERT_EQ(observer_create(textedit, &record, o), SUCCESS);
  std::atomic<Status> status{1};
  auto add = [&](const Ref& element, std::string_view name) {
    status = 1;
    return std::thread([&, element, name] { status = observer_add_notification(o, element, name, &log); });
  };

  // Slow: answered after its latency, within the time-out.
  ASSERT_TRUE(sim::set_behaviour(textedit, {sim::Behaviour::Kind::Slow, 50ms}));
  auto slow = add(create_application(textedit), "AXValueChanged");
  spin_until([&] { return manual->waiters() == 1; });
  EXPECT_EQ(status.load(), 1);
  manual->advance(50ms);
  slow.join();
  EXPECT_EQ(status.load(), SUCCESS);

  // Hung: the long default when no time-out was set, the handle's own otherwise.
  ASSERT_TRUE(sim::set_behaviour(textedit, {sim::Behaviour::Kind::Hung, {}}));
  auto hung = add(create_application(textedit), "AXTitleChanged");
  spin_until([&] { return manual->waiters() == 1; });
  manual->advance(DEFAULT_TIMEOUT - 1ms);
  spin_until([&] { return manual->waiters() == 1; });
  EXPECT_EQ(status.load(), 1);
  manual->advance(1ms);
  hung.join();
  EXPECT_EQ(status.load(), CANNOT_COMPLETE);

  const Ref bounded = create_application(textedit);
  ASSERT_EQ(set_messaging_timeout(bounded, 0.1f), SUCCESS);
  auto quick = add(bounded, "AXTitleChanged");
  spin_until([&] { return manual->waiters() == 1; });
  manual->advance(100ms);
  quick.join();
  EXPECT_EQ(status.load(), CANNOT_COMPLETE);
  ASSERT_TRUE(sim::set_behaviour(textedit, {}));
}

// Which names each kind of change posts, whoever makes it.
TEST_F(Observers, TheWorldPostsANotificationForEachChange) {
  const char* all[] = {"AXValueChanged",       "AXTitleChanged",        "AXUIElementDestroyed", "AXCreated",
                       "AXLayoutChanged",      "AXSelectedChildrenChanged", "AXSelectedTextChanged",
                       "AXSelectedRowsChanged", "AXRowCountChanged",    "AXFocusedUIElementChanged",
                       "AXMenuOpened",         "AXMenuClosed",          "AXMenuItemSelected",   "AXWindowCreated",
                       "AXMoved",              "AXResized"};
  auto te = observe(textedit);
  auto fi = observe(finder);
  for (const auto* name : all) {
    ASSERT_EQ(observer_add_notification(te, create_application(textedit), name, &log), SUCCESS);
    ASSERT_EQ(observer_add_notification(fi, create_application(finder), name, &log), SUCCESS);
  }
  const auto untitled = window_titled("Untitled");
  const auto text = [&] { return element(textedit, "AXTextArea"); };
  const auto font = [&] { return element(textedit, "AXPopUpButton", "Font"); };
  const auto window = [&] { return sim::element(textedit, *sim::window_element(untitled)); };
  const auto outline = [&] { return *sim::find(finder, "AXOutline"); };
  struct Case {
    const char* what;
    std::function<void()> change;
    std::vector<std::string> expected;  // in order
  };
  const Case cases[] = {
      {"value write", [&] { set_attribute_value(text(), "AXValue", string("hello")); }, {"AXValueChanged"}},
      {"inserted text", [&] { set_attribute_value(text(), "AXSelectedText", string("!")); },
       {"AXValueChanged", "AXSelectedTextChanged"}},
      {"selection", [&] { set_attribute_value(text(), "AXSelectedTextRange", value(Range{0, 2})); },
       {"AXSelectedTextChanged"}},
      {"focus", [&] { set_attribute_value(element(textedit, "AXCheckBox", "Wrap"), "AXFocused", boolean(true)); },
       {"AXFocusedUIElementChanged"}},
      {"pop-up opened", [&] { perform_action(font(), "AXPress"); }, {"AXMenuOpened"}},
      {"item chosen", [&] { perform_action(element(textedit, "AXMenuItem", "Times"), "AXPress"); },
       {"AXMenuItemSelected", "AXMenuClosed", "AXValueChanged"}},
      {"menu bar menu opened", [&] { perform_action(element(textedit, "AXMenuBarItem", "Edit"), "AXPress"); },
       {"AXMenuOpened"}},
      {"menu bar item chosen", [&] { perform_action(element(textedit, "AXMenuItem", "Copy"), "AXPress"); },
       {"AXMenuItemSelected", "AXMenuClosed"}},
      {"title", [&] { sim::set_attribute(textedit, *sim::find(textedit, "AXCheckBox", "Wrap"), "AXTitle", string("Fold")); },
       {"AXTitleChanged"}},
      {"window title", [&] { world::change([&](world::World& w) { world::find_window(w, untitled)->title = "A"; }); },
       {"AXTitleChanged"}},
      {"moved through accessibility", [&] { set_attribute_value(window(), "AXPosition", value(Point{50, 60})); },
       {"AXMoved"}},
      {"resized through accessibility", [&] { set_attribute_value(window(), "AXSize", value(Size{700, 500})); },
       {"AXResized"}},
      {"moved and resized by the window server",
       [&] { world::change([&](world::World& w) { world::set_bounds(w, untitled, {10, 40, 800, 600}); }); },
       {"AXMoved", "AXResized"}},
      {"row added",
       [&] { sim::add_element(finder, outline(), {{"role", "AXRow"}, {"frame", {300, 1116, 800, 24}}}); },
       {"AXCreated", "AXRowCountChanged"}},
      {"row selected", [&] { sim::set_attribute(finder, *sim::find(finder, "AXRow"), "AXSelected", boolean(true)); },
       {"AXSelectedRowsChanged"}},
      {"element destroyed", [&] { sim::destroy(finder, *sim::find(finder, "AXRow")); },
       {"AXUIElementDestroyed", "AXRowCountChanged"}},
      {"window created",
       [&] {
         world::change([&](world::World& w) {
           world::Window win;
           win.owner = textedit;
           win.bounds = {100, 100, 400, 400};
           world::add_window(w, win);
         });
       },
       {"AXWindowCreated"}},
      {"window closed", [&] { world::change([&](world::World& w) { world::close_window(w, untitled); }); },
       {"AXUIElementDestroyed"}},
  };
  for (const auto& c : cases) {
    c.change();
    auto heard = names(pump());
    std::sort(heard.begin(), heard.end());
    auto expected = c.expected;
    std::sort(expected.begin(), expected.end());
    EXPECT_EQ(heard, expected) << c.what;
  }
  // Posted by the application itself, as a test may.
  sim::post(textedit, sim::APP, "AXLayoutChanged");
  EXPECT_EQ(names(pump()), std::vector<std::string>{"AXLayoutChanged"});
  RunLoop::current().remove_source(observer_get_run_loop_source(te), MODE);
  RunLoop::current().remove_source(observer_get_run_loop_source(fi), MODE);
}

}  // namespace
}  // namespace platform::ax
