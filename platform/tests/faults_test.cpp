#include "platform/faults.h"

#include <gtest/gtest.h>

#include <thread>

#include "platform/process.h"
#include "platform/window_server.h"
#include "platform/workspace.h"
#include "platform/world.h"
#include "support/spin.h"

namespace platform::faults {
namespace {

using namespace std::chrono_literals;
using testing::spin_until;

class Faults : public ::testing::Test {
 protected:
  void SetUp() override { world::reset(); }
  void TearDown() override {
    reset();
    world::reset();
  }
};

TEST_F(Faults, FailMakesTheCallFailWithItsStatus) {
  set("window_list", Fault::fail(-1));
  EXPECT_FALSE(window_server::window_list(window_server::ListOption::All).has_value());
  set("displays", Fault::fail(1001));
  EXPECT_EQ(window_server::active_displays().error(), 1001);
  EXPECT_EQ(window_server::main_display(), 0u);
  set("start_time", Fault::fail(EPERM));
  EXPECT_EQ(process::start_time_ms(::getpid()).error(), EPERM);
  set("activate", Fault::fail(-1));
  EXPECT_FALSE(workspace::activate(workspace::running_applications().front().pid));

  clear("window_list");
  EXPECT_TRUE(window_server::window_list(window_server::ListOption::All).has_value());
  reset();
  EXPECT_EQ(window_server::active_displays().value().size(), 1u);
}

TEST_F(Faults, TimesLimitsTheFaultToTheNextCalls) {
  const int before = hits("session");
  set("session", Fault::fail(-1).times(2));
  EXPECT_FALSE(window_server::session().has_value());
  EXPECT_FALSE(window_server::session().has_value());
  EXPECT_TRUE(window_server::session().has_value());
  EXPECT_EQ(hits("session"), before + 3);
  // No calls left is none, not every call.
  set("session", Fault::fail(-1).times(0));
  EXPECT_TRUE(window_server::session().has_value());
  // After lets calls pass first: only the second of these fails (the n-th event creation, say).
  set("session", Fault::fail(-1).after(1).times(1));
  EXPECT_TRUE(window_server::session().has_value());
  EXPECT_FALSE(window_server::session().has_value());
  EXPECT_TRUE(window_server::session().has_value());
}

TEST_F(Faults, SlowWaitsOnThePlatformClock) {
  auto manual = clock::install_manual();
  set("window_list", Fault::slow(5s));
  std::atomic<bool> answered{false};
  std::thread caller([&] {
    answered = window_server::window_list(window_server::ListOption::OnScreenOnly).has_value();
  });
  spin_until([&] { return manual->waiters() == 1; });
  EXPECT_FALSE(answered);
  manual->advance(5s);
  caller.join();
  EXPECT_TRUE(answered);
}

TEST_F(Faults, NeverBlocksUntilReleased) {
  set("frontmost_application", Fault::never());
  std::atomic<bool> answered{false};
  std::thread caller([&] { answered = workspace::frontmost_application().has_value(); });
  spin_until([] { return blocked("frontmost_application") == 1; });
  EXPECT_FALSE(answered);
  release("frontmost_application");
  caller.join();
  EXPECT_TRUE(answered);
  EXPECT_EQ(blocked("frontmost_application"), 0);
  // Released means cleared: the next call answers at once.
  EXPECT_TRUE(workspace::frontmost_application().has_value());
}

TEST_F(Faults, ResetLetsEveryBlockedCallGo) {
  std::thread a, b;
  {
    set("window_list", Fault::never());
    set("session", Fault::never());
    a = std::thread([] { (void)window_server::window_list(window_server::ListOption::All); });
    b = std::thread([] { (void)window_server::session(); });
    spin_until([] { return blocked("window_list") == 1 && blocked("session") == 1; });
  }
  reset();
  a.join();
  b.join();
}

TEST_F(Faults, ScopedClearsWhenItGoes) {
  {
    Scoped guard("session", Fault::fail(-1));
    EXPECT_FALSE(window_server::session().has_value());
  }
  EXPECT_TRUE(window_server::session().has_value());
}

}  // namespace
}  // namespace platform::faults
