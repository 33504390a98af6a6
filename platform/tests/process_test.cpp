#include "platform/process.h"

#include <gtest/gtest.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <future>
#include <thread>

#include "platform/faults.h"
#include "platform/workspace.h"
#include "platform/world.h"
#include "support/spin.h"

namespace platform::process {
namespace {

using testing::spin_until;

class Processes : public ::testing::Test {
 protected:
  void SetUp() override { world::reset(); }
  void TearDown() override { world::reset(); }
};

TEST_F(Processes, SimulatedPidsCannotBeRealOnes) {
  // Linux never hands out a pid above 2^22.
  EXPECT_GT(world::SIM_PID_BASE, 1 << 22);
  for (auto& app : workspace::running_applications()) EXPECT_TRUE(is_simulated(app.pid)) << app.name;
  EXPECT_FALSE(is_simulated(::getpid()));
}

TEST_F(Processes, StartTimesOfSimulatedAndRealProcesses) {
  auto app = workspace::frontmost_application();
  ASSERT_TRUE(app);
  EXPECT_EQ(start_time_ms(app->pid).value(), app->started_ms);
  EXPECT_EQ(start_time_ms(world::SIM_PID_BASE + 999999).error(), ESRCH);

  auto own = start_time_ms(::getpid());
  ASSERT_TRUE(own) << own.error();
  EXPECT_GT(*own, 1'600'000'000'000);  // after 2020: a wall-clock time in milliseconds
  EXPECT_EQ(start_time_ms(::getpid()).value(), *own);
  EXPECT_EQ(start_time_ms(-1).error(), ESRCH);
}

TEST_F(Processes, SignalsToSimulatedProcessesStayInTheWorld) {
  auto app = workspace::frontmost_application();
  ASSERT_TRUE(app);
  EXPECT_EQ(send_signal(app->pid, 0), 0);
  EXPECT_EQ(send_signal(app->pid, SIGUSR1), 0);  // not an ending signal
  EXPECT_FALSE(workspace::application(app->pid)->terminated);
  EXPECT_EQ(send_signal(app->pid, SIGTERM), 0);
  EXPECT_TRUE(workspace::application(app->pid)->terminated);
  EXPECT_EQ(send_signal(app->pid, SIGTERM), ESRCH);
  EXPECT_EQ(send_signal(world::SIM_PID_BASE + 999999, SIGKILL), ESRCH);
  // Group and broadcast forms are never sent.
  EXPECT_EQ(send_signal(0, 0), EINVAL);
  EXPECT_EQ(send_signal(-1, 0), EINVAL);
  EXPECT_EQ(send_signal(::getpid(), 0), 0);
}

TEST_F(Processes, ExitWatchOfARealChild) {
  int pipe_fds[2];
  ASSERT_EQ(::pipe(pipe_fds), 0);
  const pid_t child = ::fork();
  ASSERT_GE(child, 0);
  if (child == 0) {
    char c;
    ::close(pipe_fds[1]);
    (void)!::read(pipe_fds[0], &c, 1);  // returns when the parent closes its end
    ::_exit(0);
  }
  ::close(pipe_fds[0]);
  auto watch = std::async(std::launch::async, [child] { return wait_for_exit(child); });
  ::close(pipe_fds[1]);
  EXPECT_EQ(watch.get(), ExitWait::Exited);
  int status = 0;
  EXPECT_EQ(::waitpid(child, &status, 0), child);

  // Gone already: the watch cannot be set up.
  EXPECT_EQ(wait_for_exit(child), ExitWait::Failed);
}

TEST_F(Processes, ExitWatchOfASimulatedProcess) {
  auto app = workspace::frontmost_application();
  ASSERT_TRUE(app);
  // Park the watcher once its watch is in place, then end the process.
  faults::set("wait_for_exit", faults::Fault::never().times(1));
  auto watch = std::async(std::launch::async, [pid = app->pid] { return wait_for_exit(pid); });
  spin_until([] { return faults::blocked("wait_for_exit") == 1; });
  EXPECT_EQ(send_signal(app->pid, SIGTERM), 0);
  faults::release("wait_for_exit");
  EXPECT_EQ(watch.get(), ExitWait::Exited);
  EXPECT_EQ(wait_for_exit(app->pid), ExitWait::Failed);
}

TEST_F(Processes, ParentAndVersion) {
  EXPECT_EQ(parent(), ::getppid());
  EXPECT_FALSE(parent_gone(::getppid()));
  EXPECT_TRUE(parent_gone(::getppid() + 1));
  EXPECT_EQ(os_version().major, 14);
  world::change([](world::World& w) { w.os.major = 13; });
  EXPECT_EQ(os_version().major, 13);
}

}  // namespace
}  // namespace platform::process
