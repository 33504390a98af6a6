#include "platform/process.h"

#include <gtest/gtest.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdint>
#include <future>
#include <string>

#include <nlohmann/json.hpp>
#include <thread>

#include "platform/faults.h"
#include "platform/scene.h"
#include "platform/sim_control.h"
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

TEST_F(Processes, MemoryRegionsFromAScene) {
  auto scene = scene::parse(R"({
    "displays": [{"id": 1, "bounds": [0, 0, 1440, 900], "main": true}],
    "applications": [{"name": "Game", "pid": 10000001, "regions": [
      {"address": 18446744073709547520, "size": 4096, "path": "/usr/lib/top.dylib"},
      {"address": 4096, "size": 4096, "path": "/usr/lib/dyld"},
      {"address": 65536, "size": 8192, "path_bytes": [47, 255, 47, 108, 105, 98, 0, 120]},
      {"address": 16384, "size": 4096}]}]
  })", "regions");
  ASSERT_TRUE(scene) << scene.error();
  world::install(std::move(*scene));
  constexpr pid_t game = 10000001;
  struct Case {
    std::uint64_t at;
    std::uint64_t address;
    std::string path;
  };
  // The region that holds the address, else the next one above it, in address order.
  for (const auto& c : {Case{0, 4096, "/usr/lib/dyld"}, Case{8191, 4096, "/usr/lib/dyld"}, Case{8192, 16384, ""},
                        Case{20480, 65536, std::string("/\xff/lib")},
                        Case{UINT64_MAX, 18446744073709547520ULL, "/usr/lib/top.dylib"}}) {
    const auto r = region_info(game, c.at);
    EXPECT_EQ(r.bytes, REGION_PATH_INFO_BYTES) << c.at;
    EXPECT_EQ(r.address, c.address) << c.at;
    EXPECT_EQ(r.path, c.path) << c.at;
  }
  EXPECT_EQ(region_info(game, 65536 + 8192).address, 18446744073709547520ULL);
  EXPECT_LT(region_info(::getpid(), 0).bytes, REGION_PATH_INFO_BYTES);
  {
    faults::Scoped short_record("region_info", faults::Fault::fail(600));
    EXPECT_EQ(region_info(game, 0).bytes, 600);
  }

  // The control socket replaces them and can make the process unreadable.
  auto answer = nlohmann::json::parse(sim::control::answer(
      R"({"op": "app", "pid": 10000001, "regions": [{"address": 8192, "size": 4096, "path": "/a"}]})"));
  ASSERT_TRUE(answer.contains("ok")) << answer.dump();
  EXPECT_EQ(region_info(game, 0).path, "/a");
  EXPECT_EQ(region_info(game, 8192 + 4096).bytes, 0);
  (void)sim::control::answer(R"({"op": "app", "pid": 10000001, "regions_unreadable": true})");
  EXPECT_EQ(region_info(game, 0).bytes, 0);
  answer = nlohmann::json::parse(sim::control::answer(
      R"({"op": "app", "pid": 10000001, "regions": [{"address": 0, "size": 4096}, {"address": 4095, "size": 1}]})"));
  EXPECT_EQ(answer.value("error", ""), "\"regions\": the regions at 0x0 and 0xfff overlap.");

  auto empty = scene::parse(R"({
    "displays": [{"id": 1, "bounds": [0, 0, 1440, 900], "main": true}],
    "applications": [{"name": "Game", "regions": [{"address": 4096, "size": 0}]}]
  })", "regions");
  ASSERT_FALSE(empty);
  EXPECT_NE(empty.error().find("/applications/0/regions/0/size: a region is never empty"), std::string::npos)
      << empty.error();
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
