// The server's private window-server calls on the simulated desktop: what is missing, posting to a
// process with and without authentication, the focus record, the hit test under a point, and the
// window-order watch.
#include "macos/skylight.h"

#include <gtest/gtest.h>

#include <array>
#include <chrono>
#include <optional>
#include <cstdint>
#include <nlohmann/json.hpp>
#include <string>
#include <vector>

#include "macos/ax/windows.h"
#include "platform/ax.h"
#include "platform/clock.h"
#include "platform/faults.h"
#include "platform/events.h"
#include "platform/process.h"
#include "platform/sim_control.h"
#include "platform/skylight.h"
#include "platform/world.h"

namespace {

namespace sky = platform::skylight;
namespace sl = macos::skylight;
using nlohmann::json;

json ask(const json& request) { return json::parse(platform::sim::control::answer(request.dump())); }

pid_t pid_of(const std::string& bundle_id) {
  return platform::world::read([&](const platform::world::World& w) {
    for (const auto& p : w.processes)
      if (p.bundle_id == bundle_id) return p.pid;
    return pid_t{0};
  });
}

std::uint32_t window_titled(const std::string& title) {
  return platform::world::read([&](const platform::world::World& w) {
    for (const auto& win : w.windows)
      if (win.title == title) return win.number;
    return std::uint32_t{0};
  });
}

// Makes the desktop lack `names` and resolves the server's table again.
void lacking(std::vector<std::string> names) {
  platform::world::change([&](platform::world::World& w) { w.skylight_missing = std::move(names); });
  platform::sim::skylight::reset_symbols();
  sl::testing::reload_symbols();
}

std::vector<json> events_since(std::uint64_t since) {
  return ask({{"op", "events"}, {"since", since}})["ok"]["events"].get<std::vector<json>>();
}
std::uint64_t next_event() { return ask({{"op", "events"}, {"since", 0}})["ok"]["next"].get<std::uint64_t>(); }

class SkyLight : public ::testing::Test {
 protected:
  void SetUp() override { lacking({}); }
  void TearDown() override {
    platform::world::reset();
    lacking({});
  }
};

TEST_F(SkyLight, FocusRecordIsExactly248BytesWithFourFieldsSet) {
  for (const bool focus : {true, false}) {
    const auto r = sl::focus_record(0xA1B2C3D4, focus);
    for (std::size_t i = 0; i < r.size(); ++i) {
      std::uint8_t expected = 0;
      if (i == 0x04) expected = 0xF8;
      if (i == 0x08) expected = 0x0D;
      if (i >= 0x3C && i < 0x40) expected = std::array<std::uint8_t, 4>{0xD4, 0xC3, 0xB2, 0xA1}[i - 0x3C];
      if (i == 0x8A) expected = focus ? 1 : 2;
      EXPECT_EQ(r[i], expected) << "byte " << i << (focus ? " focus" : " defocus");
    }
  }
  // The simulated window server takes it: the window becomes key in its background application.
  const auto notes = pid_of("com.apple.Notes");
  const auto window = window_titled("Notes");
  const auto since = next_event();
  EXPECT_TRUE(sl::focus_window(notes, window, false));
  EXPECT_EQ(platform::sim::ax::focused_window(notes), std::nullopt);
  EXPECT_TRUE(sl::focus_window(notes, window, true));
  EXPECT_EQ(platform::sim::ax::focused_window(notes), window);
  const auto events = events_since(since);
  ASSERT_EQ(events.size(), 2u);
  EXPECT_EQ(events[0]["action"], "defocus");
  EXPECT_EQ(events[1]["action"], "focus");
  EXPECT_FALSE(sl::focus_window(platform::world::SIM_PID_BASE + 99'999, window, true));
}

TEST_F(SkyLight, MissingNamesTheFirstAbsentPieceInOrder) {
  const std::vector<std::string> needed = {"SLEventPostToPid",         "SLEventSetAuthenticationMessage",
                                           "SLEventRecordPointer",     "SLEventSetWindowLocation",
                                           "SLEventSetIntegerValueField", "SLPSPostEventRecordTo",
                                           "GetProcessForPID"};
  EXPECT_EQ(sl::missing(), std::nullopt);
  // With everything from one name on absent, that name is the one reported.
  for (std::size_t i = 0; i < needed.size(); ++i) {
    lacking({needed.begin() + static_cast<std::ptrdiff_t>(i), needed.end()});
    EXPECT_EQ(sl::missing(), needed[i]);
  }
  // Calls window input does not need leave it alone; each piece of the authentication is needed.
  lacking({"SLSNewConnection", "SLSFindWindowAndOwner"});
  EXPECT_EQ(sl::missing(), std::nullopt);
  for (const char* piece : {"SLSEventAuthenticationMessage", "messageWithEventRecord:pid:version:", "objc_msgSend"}) {
    lacking({piece});
    EXPECT_EQ(sl::missing(), sl::AUTHENTICATION) << piece;
    EXPECT_EQ(sl::symbols()[sl::Entry::AuthenticationClass], nullptr) << piece;
  }
}

TEST_F(SkyLight, KeyEventsNeedTheAuthenticationMessage) {
  const auto notes = pid_of("com.apple.Notes");
  auto key = platform::events::create_keyboard(nullptr, 0, true);
  ASSERT_TRUE(key);
  const auto front = ask({{"op", "world"}})["ok"]["front"];

  auto since = next_event();
  ASSERT_TRUE(sl::post_to_pid(notes, *key, true));
  auto bare = platform::events::create_keyboard(nullptr, 0, true);
  ASSERT_TRUE(sl::post_to_pid(notes, *bare, false));  // posted, and dropped by the application
  auto events = events_since(since);
  ASSERT_EQ(events.size(), 2u);
  EXPECT_EQ(events[0]["route"], "pid");
  EXPECT_EQ(events[0]["type"], 10);
  EXPECT_FALSE(events[0].contains("action"));
  EXPECT_EQ(events[1]["action"], "unauthenticated");
  EXPECT_EQ(ask({{"op", "world"}})["ok"]["front"], front);

  // Without the class, or with a nil message, an authenticated post sends nothing.
  {
    platform::faults::Scoped nil(std::string(sky::AUTHENTICATION_SELECTOR), platform::faults::Fault::fail(1));
    since = next_event();
    EXPECT_FALSE(sl::post_to_pid(notes, *key, true));
    EXPECT_TRUE(events_since(since).empty());
  }
  lacking({"SLSEventAuthenticationMessage"});
  auto fresh = platform::events::create_keyboard(nullptr, 0, true);
  since = next_event();
  EXPECT_FALSE(sl::post_to_pid(notes, *fresh, true));
  EXPECT_TRUE(events_since(since).empty());
  EXPECT_TRUE(sl::post_to_pid(notes, *fresh, false));
  EXPECT_EQ(events_since(since).size(), 1u);
  lacking({"SLEventPostToPid"});
  EXPECT_FALSE(sl::post_to_pid(notes, *fresh, false));
}

TEST_F(SkyLight, OwnerAndFrontThroughConnections) {
  const auto safari = pid_of("com.apple.Safari");
  const auto window = window_titled("Start Page");
  EXPECT_EQ(sl::window_owner(window), safari);
  EXPECT_EQ(sl::window_owner(9999), std::nullopt);
  ASSERT_TRUE(sl::bring_front(safari, window));
  const auto state = ask({{"op", "world"}})["ok"];
  EXPECT_EQ(state["front"]["pid"], safari);
  EXPECT_EQ(state["key_window"]["window"], window);
  lacking({"SLSConnectionGetPID"});
  EXPECT_EQ(sl::window_owner(window), std::nullopt);
  lacking({"SLPSSetFrontProcessWithOptions"});
  EXPECT_FALSE(sl::bring_front(safari, window));
}

// A stack of windows over one point: the target at the bottom, then what is laid over it.
class WindowUnder : public SkyLight {
 protected:
  static constexpr sky::Point AT{30, 740};  // in no window of the default desktop but the ones made here
  std::uint32_t add(pid_t owner, double alpha) {
    return platform::world::change([&](platform::world::World& w) {
      platform::world::Window win;
      win.owner = owner;
      win.bounds = {0, 700, 100, 100};
      win.alpha = alpha;
      return platform::world::add_window(w, win);
    });
  }
  std::optional<std::uint32_t> under(std::uint32_t target) {
    sl::LazyStack stack([&] {
      ++reads_;
      auto s = macos::windows::stack();
      return s ? *s : std::vector<macos::windows::Stacked>{};
    });
    return sl::window_under(AT, target, stack);
  }
  pid_t app_ = pid_of("com.apple.Terminal");
  int reads_ = 0;
};

TEST_F(WindowUnder, PassesOverOwnAndUnlistedWindows) {
  const auto target = add(app_, 1);
  const auto listed = add(app_, 1);
  EXPECT_EQ(under(target), listed);  // a window of the stack covers the target
  platform::world::change([&](platform::world::World& w) { platform::world::close_window(w, listed); });
  add(platform::process::self(), 1);  // the agent cursor's overlay
  add(app_, 0);                       // fully transparent: not in the stack
  EXPECT_EQ(under(target), target);
  EXPECT_EQ(reads_, 2);  // once per call
}

TEST_F(WindowUnder, GivesUpAfterSeventeenWindows) {
  const auto target = add(app_, 1);
  for (int i = 0; i < 16; ++i) add(app_, 0);
  EXPECT_EQ(under(target), target);  // the seventeenth examined
  add(app_, 0);
  EXPECT_EQ(under(target), std::nullopt);
}

// The window-order thread is started once per process, so its whole life is one test.
TEST_F(SkyLight, OrderWatch) {
  using namespace std::chrono_literals;
  const auto now = [] { return platform::clock::now(); };
  lacking({"SLSNewConnection"});
  EXPECT_FALSE(sl::install_order_watch());
  EXPECT_FALSE(sl::watch_order(1));
  lacking({});
  ASSERT_TRUE(sl::install_order_watch());
  const auto connection = sl::ORDER_CONNECTION.load();
  ASSERT_NE(connection, 0);

  const auto window = window_titled("Start Page");
  const auto other = window_titled("Notes");
  {
    auto watch = sl::watch_order(window);
    ASSERT_TRUE(watch);
    EXPECT_EQ(platform::sim::skylight::watched_windows(connection), std::vector<std::uint32_t>{window});
    // Ordered in by the window server: the notification comes through the thread's run loop.
    ASSERT_TRUE(platform::sim::skylight::order_in(window));
    EXPECT_TRUE(watch->receive_until(now() + 30s));
    // Short data and other windows send nothing; two while nobody receives leave one.
    sl::testing::notify(sky::WINDOW_ORDERED, &window, 3);
    sl::testing::notify(sky::WINDOW_ORDERED, &other, 4);
    EXPECT_EQ(watch->receive_until(now()).error(), macos::capture::RecvError::TimedOut);
    sl::testing::notify(sky::WINDOW_ORDERED, &window, 4);
    sl::testing::notify(sky::WINDOW_ORDERED, &window, 4);
    EXPECT_TRUE(watch->receive_until(now()));
    EXPECT_EQ(watch->receive_until(now()).error(), macos::capture::RecvError::TimedOut);

    // A second watch replaces the first, whose sender is then gone.
    auto second = sl::watch_order(other);
    ASSERT_TRUE(second);
    EXPECT_EQ(watch->receive_until(now()).error(), macos::capture::RecvError::Closed);
    EXPECT_EQ(platform::sim::skylight::watched_windows(connection), std::vector<std::uint32_t>{other});
    // Dropping either one empties the slot, which ends the other too, and unsubscribes everything.
    watch.reset();
    EXPECT_TRUE(platform::sim::skylight::watched_windows(connection).empty());
    sl::testing::notify(sky::WINDOW_ORDERED, &other, 4);
    EXPECT_EQ(second->receive_until(now()).error(), macos::capture::RecvError::Closed);
  }
  {
    platform::faults::Scoped refused(std::string(sky::REQUEST_NOTIFICATIONS_FOR_WINDOWS),
                                     platform::faults::Fault::fail(1000));
    EXPECT_FALSE(sl::watch_order(window));
  }
}

}  // namespace
