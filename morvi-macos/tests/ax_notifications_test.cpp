// Accessibility notifications on the simulated desktop: the inbox, the order of `next`, `seen`,
// the creation errors, and waiting for a change within its limit (long waits on the manual clock).
#include "macos/ax/notifications.h"

#include <gtest/gtest.h>

#include <atomic>
#include <functional>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include <fmt/format.h>

#include "platform/ax.h"
#include "platform/clock.h"
#include "platform/faults.h"
#include "platform/world.h"

namespace macos::ax {
namespace {

using namespace std::chrono_literals;
namespace pax = platform::ax;
namespace sim = platform::sim::ax;
namespace clock = platform::clock;
namespace world = platform::world;

pid_t pid_of(const std::string& bundle) {
  return world::read([&](const world::World& w) {
    for (auto& p : w.processes)
      if (p.bundle_id == bundle) return p.pid;
    return pid_t{0};
  });
}

void spin_until(const auto& pred) {
  while (!pred()) std::this_thread::yield();
}

class Notes : public ::testing::Test {
 protected:
  void SetUp() override {
    world::reset();
    textedit = pid_of("com.apple.TextEdit");
    observers = sim::live_observers();
  }
  void TearDown() override {
    platform::faults::reset();
    clock::uninstall_manual();
    world::reset();
    EXPECT_EQ(sim::live_observers(), observers) << "observers left alive";
  }

  Element app_element(pid_t pid) { return *Element::checked(pax::create_application(pid)); }
  Ref element(std::string_view role, std::string_view title = {}) {
    return sim::element(textedit, sim::find(textedit, role, title).value_or(0));
  }
  void write_text(std::string_view text) {
    ASSERT_EQ(pax::set_attribute_value(element("AXTextArea"), "AXValue", pax::string(text)), pax::SUCCESS);
  }

  pid_t textedit = 0;
  std::int64_t observers = 0;
};

TEST_F(Notes, NextHandsOutInArrivalOrderAndSeenFollowsWhatItTook) {
  auto n = Notifications::create(textedit);
  ASSERT_TRUE(n) << n.error().context;
  const auto app = app_element(textedit);
  ASSERT_TRUE(n->watch(app, "AXValueChanged"));
  ASSERT_TRUE(n->watch(app, "AXMoved"));

  // Nothing came: none after the limit.
  EXPECT_FALSE(n->next(1ms));

  // Two in a row before anyone pumps: both from one run, in order.
  write_text("one");
  ASSERT_EQ(pax::set_attribute_value(sim::element(textedit, *sim::find(textedit, "AXWindow")), "AXPosition",
                                     pax::value(pax::Point{30, 40})),
            pax::SUCCESS);
  EXPECT_FALSE(n->seen("AXValueChanged")) << "not yet taken";
  auto first = n->next(5s);
  ASSERT_TRUE(first);
  EXPECT_EQ(first->name, "AXValueChanged");
  EXPECT_TRUE(first->element == *Element::checked(element("AXTextArea")));
  EXPECT_TRUE(n->seen("AXValueChanged"));
  EXPECT_TRUE(n->seen("AXMoved")) << "taken from the inbox with the first";
  // The second waits in the queue: answered at once even with no time to wait.
  auto second = n->next(0ms);
  ASSERT_TRUE(second);
  EXPECT_EQ(second->name, "AXMoved");
  EXPECT_FALSE(n->next(0ms));
  EXPECT_FALSE(n->seen("AXTitleChanged"));

  // A refused name reads as the platform's refusal.
  sim::AppKnobs knobs;
  knobs.refused_notifications = {"AXTitleChanged"};
  ASSERT_TRUE(sim::set_app_knobs(textedit, knobs));
  auto refused = n->watch(app, "AXTitleChanged");
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().context, "Observing AXTitleChanged failed with AX error -25207");
  EXPECT_EQ(refused.error().os_status, pax::NOTIFICATION_UNSUPPORTED);
}

TEST_F(Notes, CreationErrors) {
  namespace faults = platform::faults;
  using faults::Fault;
  struct Case {
    const char* fault;
    Fault how;
    error::Code code;
    std::string message;
  };
  const Case cases[] = {
      {"observer_create", Fault::fail(pax::ILLEGAL_ARGUMENT), error::Code::AccessibilityFailed,
       "AXObserverCreate failed with AX error -25201"},
      {"observer_create", Fault::fail(pax::API_DISABLED), error::Code::PermissionDenied,
       "Accessibility permission is not granted"},
      {"observer_create_null", Fault::fail(0), error::Code::AccessibilityFailed, "AXObserverCreate returned null"},
      {"observer_run_loop_source", Fault::fail(0), error::Code::AccessibilityFailed,
       "The AX observer has no run loop source"},
  };
  for (const auto& c : cases) {
    faults::Scoped armed(c.fault, c.how);
    auto n = Notifications::create(textedit);
    ASSERT_FALSE(n) << c.fault;
    EXPECT_EQ(n.error().code, c.code) << c.fault;
    EXPECT_EQ(n.error().context, c.message) << c.fault;
    auto waited = wait_change(textedit, 10ms);
    ASSERT_FALSE(waited) << c.fault;
    EXPECT_EQ(waited.error().context, c.message) << c.fault;
  }
  sim::AppKnobs none;
  none.no_application_element = true;
  ASSERT_TRUE(sim::set_app_knobs(textedit, none));
  auto waited = wait_change(textedit, 10ms);
  ASSERT_FALSE(waited);
  EXPECT_EQ(waited.error().context, "AX application creation returned null");
}

TEST_F(Notes, WaitChangeAnswersTheFirstChangeAtOnce) {
  auto manual = clock::install_manual();
  std::optional<Result<std::optional<std::string>>> got;
  std::thread waiter([&] { got = wait_change(textedit, 5s); });
  // Registered and waiting in its run loop.
  spin_until([&] { return manual->waiters() == 1; });
  // The person (here, a direct change of the world) moves the window: heard at once.
  const auto start = clock::now();
  world::change([&](world::World& w) {
    for (auto& win : w.windows)
      if (win.owner == textedit && win.layer == 0) win.bounds.x += 10;
  });
  waiter.join();
  ASSERT_TRUE(got && *got);
  EXPECT_EQ(**got, "AXMoved");
  EXPECT_EQ(clock::now(), start) << "no time passed";
}

// Nothing changes: none after the limit, counted from the call, whatever the application does
// with the registrations.
TEST_F(Notes, WaitChangeWithNothingChangingWaitsOutItsLimit) {
  struct Case {
    const char* what;
    std::function<pid_t(pid_t)> setup;
    clock::Duration limit;
  };
  const Case cases[] = {
      {"quiet application", [](pid_t p) { return p; }, 200ms},
      {"pid without an application", [](pid_t) { return pid_t{12'345'678}; }, 200ms},
      {"application refusing every name",
       [](pid_t p) {
         sim::AppKnobs k;
         k.refused_notifications = {"*"};
         sim::set_app_knobs(p, k);
         return p;
       },
       300ms},
      // Each registration gives up after 0.1 s or what is left of the limit, and none starts past
      // it: the wait ends at the limit, not after 21 of the platform's long defaults.
      {"hung application",
       [](pid_t p) {
         sim::set_behaviour(p, {sim::Behaviour::Kind::Hung, {}});
         return p;
       },
       250ms},
      {"hung application, 1 ms",
       [](pid_t p) {
         sim::set_behaviour(p, {sim::Behaviour::Kind::Hung, {}});
         return p;
       },
       1ms},
  };
  for (const auto& c : cases) {
    world::reset();
    auto manual = clock::install_manual(clock::Instant{} + 1h);
    const pid_t pid = c.setup(textedit);
    const auto start = clock::now();
    std::atomic<bool> done{false};
    std::optional<Result<std::optional<std::string>>> got;
    std::thread waiter([&] {
      got = wait_change(pid, c.limit);
      done = true;
    });
    // Once the waiter waits, the whole limit passes at once: a sound wait ends there. One that
    // goes on waiting (registrations past the limit, a deadline started late) is let go after a
    // real-time safety bound and shows in the time it took.
    spin_until([&] { return manual->waiters() == 1; });
    manual->advance(c.limit);
    const auto bound = std::chrono::steady_clock::now() + 10s;
    while (!done && std::chrono::steady_clock::now() < bound) std::this_thread::yield();
    while (!done) {
      manual->advance(10s);
      std::this_thread::sleep_for(1ms);
    }
    waiter.join();
    ASSERT_TRUE(got && *got) << c.what;
    EXPECT_EQ(**got, std::nullopt) << c.what;
    EXPECT_EQ(clock::now() - start, c.limit) << c.what;
    clock::uninstall_manual();
  }
}

// Registering a list of names: refusals are skipped, the first time-out gives up the rest, and a
// cut ends the run before the next message. Every name not registered is listed with why.
TEST_F(Notes, WatchAllSkipsRefusalsGivesUpAtATimeOutAndStopsWhenCut) {
  constexpr std::string_view NAMES[] = {"AXValueChanged", "AXTitleChanged", "AXCreated", "AXMoved"};
  struct Case {
    const char* what;
    std::function<void(pid_t)> setup;
    int cut_after;  // tries before `cut` answers true; -1: no cut given
    std::size_t added, tried;
    bool cut;
    clock::Duration took;
    std::vector<std::string> missed;  // "name: code", and for a name never asked ": why"
  };
  const std::string no_answer = ": observing AXValueChanged got no answer within 100 ms";
  const std::vector<std::string> none_asked_after_a_time_out{
      "AXValueChanged: accessibility_failed", "AXTitleChanged: timeout" + no_answer, "AXCreated: timeout" + no_answer,
      "AXMoved: timeout" + no_answer};
  const Case cases[] = {
      {"quiet application", [](pid_t) {}, -1, 4, 4, false, 0ms, {}},
      {"a refused name",
       [](pid_t p) {
         sim::AppKnobs k;
         k.refused_notifications = {"AXTitleChanged"};
         sim::set_app_knobs(p, k);
       },
       -1, 3, 4, false, 0ms, {"AXTitleChanged: accessibility_failed"}},
      {"hung application", [](pid_t p) { sim::set_behaviour(p, {sim::Behaviour::Kind::Hung, {}}); }, -1, 0, 1, false,
       100ms, none_asked_after_a_time_out},
      {"slower than the bound", [](pid_t p) { sim::set_behaviour(p, {sim::Behaviour::Kind::Slow, 150ms}); }, -1, 0, 1,
       false, 100ms, none_asked_after_a_time_out},
      {"cut after two", [](pid_t) {}, 2, 2, 2, true, 0ms, {"AXCreated: stopped: a stop came while the notifications were registered",
        "AXMoved: stopped: a stop came while the notifications were registered"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    world::reset();
    auto manual = clock::install_manual(clock::Instant{} + 1h);
    c.setup(textedit);
    std::atomic<std::size_t> tried{0};
    sim::set_message_hook([&](const sim::Message& m) {
      if (m.call == "observer_add_notification") ++tried;
    });
    const auto start = clock::now();
    std::atomic<bool> done{false};
    Registered got;
    std::thread worker([&] {
      auto n = Notifications::create(textedit);
      if (!n) {
        ADD_FAILURE() << n.error().context;
        done = true;
        return;
      }
      int asked = 0;
      std::function<bool()> cut;
      if (c.cut_after >= 0) cut = [&] { return asked++ >= c.cut_after; };
      got = watch_all(*n, app_element(textedit), NAMES, 10s, cut);
      done = true;
    });
    while (!done) {
      if (manual->waiters() > 0) manual->advance(10ms);
      std::this_thread::yield();
    }
    worker.join();
    sim::set_message_hook({});
    EXPECT_EQ(got.added, c.added);
    EXPECT_EQ(tried.load(), c.tried);
    EXPECT_EQ(got.cut, c.cut);
    EXPECT_EQ(clock::now() - start, c.took);
    std::vector<std::string> missed;
    for (const auto& [name, e] : got.missed) {
      const auto never_asked = fmt::format("Observing {} was not asked", name);
      missed.push_back(fmt::format("{}: {}{}", name, error::wire_name(e.code),
                                   e.context.starts_with(never_asked) ? e.context.substr(never_asked.size()) : ""));
    }
    EXPECT_EQ(missed, c.missed);
    clock::uninstall_manual();
  }
}

}  // namespace
}  // namespace macos::ax
