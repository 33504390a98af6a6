// The display hold and the keep-awake modes, in process and as the built program, against the
// simulated Mac's power state, which a second process sees as the program changes it.
#include <signal.h>
#include <sys/prctl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <optional>
#include <string>
#include <thread>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "macos/input/runner.h"
#include "macos/keep_awake.h"
#include "platform/power.h"
#include "platform/scene.h"
#include "platform/world.h"
#include "temp_dir.h"

namespace {

namespace fs = std::filesystem;
namespace power = platform::power;
namespace keep_awake = macos::keep_awake;
using nlohmann::json;

class KeepAwake : public ::testing::Test {
 protected:
  void SetUp() override {
    ::setenv("MORVI_SIM_STATE_DIR", dir_.c_str(), 1);
    platform::world::reset();
  }
  void TearDown() override {
    keep_awake::release_display();
    ::unsetenv("MORVI_SIM_STATE_DIR");
  }
  morvi_testing::TempDir temp_{"morvi-keep-awake-test"};
  const fs::path& dir_ = temp_.path();
};

// The assertions of `pid` of one type.
std::size_t assertions(pid_t pid, std::string_view type) {
  std::optional<json> dict;
  if (power::copy_assertions_by_process(&dict) != power::SUCCESS || !dict) return 0;
  auto it = dict->find(std::to_string(pid));
  if (it == dict->end()) return 0;
  std::size_t n = 0;
  for (const auto& a : *it) n += a.value("AssertType", "") == type;
  return n;
}

template <typename F>
bool eventually(F&& condition, std::chrono::milliseconds limit = std::chrono::seconds(10), int poll_ms = 20) {
  auto deadline = std::chrono::steady_clock::now() + limit;
  while (std::chrono::steady_clock::now() < deadline) {
    if (condition()) return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(poll_ms));
  }
  return condition();
}

TEST_F(KeepAwake, TheDisplayHoldIsOneAssertionUntilReleased) {
  const auto me = ::getpid();
  keep_awake::hold_display();
  keep_awake::hold_display();
  EXPECT_EQ(assertions(me, keep_awake::DISPLAY_ASSERTION_TYPE), 1u);
  std::optional<json> dict;
  power::copy_assertions_by_process(&dict);
  EXPECT_EQ((*dict)[std::to_string(me)][0]["AssertName"], "Lumo is using this Mac's screen for computer use");

  keep_awake::release_display();
  EXPECT_EQ(assertions(me, keep_awake::DISPLAY_ASSERTION_TYPE), 0u);
  keep_awake::release_display();  // nothing held: nothing happens
  EXPECT_FALSE(keep_awake::display_held());
}

TEST_F(KeepAwake, ABatchOvertakenByAStopTakesNoHold) {
  const auto generation = macos::input::STOPS.load();
  macos::input::stop();
  keep_awake::hold_display(generation);
  EXPECT_FALSE(keep_awake::display_held());
  keep_awake::hold_display(macos::input::STOPS.load());
  EXPECT_TRUE(keep_awake::display_held());
}

TEST_F(KeepAwake, ARefusedHoldIsReportedAndTriedAgain) {
  power::Knobs k;
  k.refuse_assertions = true;
  power::set_knobs(k);
  ::testing::internal::CaptureStderr();
  keep_awake::hold_display();
  keep_awake::hold_display();
  EXPECT_EQ(::testing::internal::GetCapturedStderr(),
            "morvi-macos: the display sleep assertion was refused\n"
            "morvi-macos: the display sleep assertion was refused\n");
  EXPECT_FALSE(keep_awake::display_held());
  power::set_knobs(power::Knobs{});
  keep_awake::hold_display();
  EXPECT_TRUE(keep_awake::display_held());
}

TEST_F(KeepAwake, ClamshellSwitchFailuresNameTheStatus) {
  struct Case {
    power::Knobs knobs;
    std::string text;
  };
  power::Knobs missing;
  missing.root_domain = false;
  power::Knobs open;
  open.open_status = power::NOT_PRIVILEGED;
  power::Knobs call;
  call.call_status = power::ERROR;
  for (const auto& c : {Case{missing, "IOPMrootDomain was not found"},
                        Case{open, "IOServiceOpen on IOPMrootDomain failed: 0xe00002c1"},
                        Case{call, "kPMSetClamshellSleepState failed: 0xe00002bc"}}) {
    power::set_knobs(c.knobs);
    auto set = keep_awake::set_clamshell_sleep_disabled(true);
    ASSERT_FALSE(set);
    EXPECT_EQ(set.error().code, error::Code::Internal);
    EXPECT_EQ(set.error().context, c.text);
  }
  power::set_knobs(power::Knobs{});
  ASSERT_TRUE(keep_awake::set_clamshell_sleep_disabled(true));
  EXPECT_TRUE(power::clamshell_sleep_disabled());
}

void add_external_display() {
  platform::world::change([](platform::world::World& w) {
    platform::world::Display external;
    external.id = 7;
    external.bounds = {1440, 0, 1920, 1080};
    w.displays.push_back(external);
  });
}

TEST_F(KeepAwake, ClearLeavesTheBitToTheSystemWhenItHoldsIt) {
  // External display on AC power: left alone.
  add_external_display();
  ASSERT_TRUE(keep_awake::set_clamshell_sleep_disabled(true));
  ::testing::internal::CaptureStderr();
  EXPECT_TRUE(keep_awake::clear());
  EXPECT_EQ(::testing::internal::GetCapturedStderr(),
            "morvi-macos keep-awake: clamshell mode active, leaving the bit to powerd\n");
  EXPECT_TRUE(power::clamshell_sleep_disabled());

  // On battery it goes on to the probe, which fails: left alone, and still a success.
  power::Knobs k;
  k.power_source = "Battery Power";
  k.assertions_by_process_status = power::ERROR;
  power::set_knobs(k);
  ::testing::internal::CaptureStderr();
  EXPECT_TRUE(keep_awake::clear());
  EXPECT_EQ(::testing::internal::GetCapturedStderr(),
            "morvi-macos keep-awake: assertion probe failed, leaving the bit to powerd: Internal: "
            "IOPMCopyAssertionsByProcess failed: 0xe00002bc\n");
  EXPECT_TRUE(power::clamshell_sleep_disabled());

  k.assertions_by_process_status = power::SUCCESS;
  k.assertions_by_process_empty = true;
  power::set_knobs(k);
  ::testing::internal::CaptureStderr();
  EXPECT_TRUE(keep_awake::clear());
  EXPECT_EQ(::testing::internal::GetCapturedStderr(),
            "morvi-macos keep-awake: assertion probe failed, leaving the bit to powerd: Internal: "
            "IOPMCopyAssertionsByProcess returned no dictionary\n");
  EXPECT_TRUE(power::clamshell_sleep_disabled());

  // Another owner's assertion that applies on lid close: left alone.
  k.assertions_by_process_empty = false;
  power::set_knobs(k);
  power::AssertionId id = 0;
  ASSERT_EQ(power::assertion_create_with_properties(
                json{{"AssertType", "PreventSystemSleep"}, {"AssertName", "other"}, {"AppliesOnLidClose", 1}}, &id),
            power::SUCCESS);
  ::testing::internal::CaptureStderr();
  EXPECT_TRUE(keep_awake::clear());
  EXPECT_EQ(::testing::internal::GetCapturedStderr(),
            "morvi-macos keep-awake: an AppliesOnLidClose assertion is held, leaving the bit to powerd\n");
  EXPECT_TRUE(power::clamshell_sleep_disabled());

  // Nobody else needs it: clamshell sleep comes back.
  power::assertion_release(id);
  ASSERT_EQ(power::assertion_create_with_properties(
                json{{"AssertType", "PreventSystemSleep"}, {"AssertName", "other"}, {"AppliesOnLidClose", false}},
                &id),
            power::SUCCESS);
  EXPECT_TRUE(keep_awake::clear());
  EXPECT_FALSE(power::clamshell_sleep_disabled());
}

// ---- the built program ----

fs::path program() { return fs::read_symlink("/proc/self/exe").parent_path() / "morvi-macos"; }

pid_t spawn(std::vector<std::string> args) {
  pid_t pid = ::fork();
  if (pid == 0) {
    std::vector<char*> argv;
    std::string path = program().string();
    argv.push_back(path.data());
    for (auto& a : args) argv.push_back(a.data());
    argv.push_back(nullptr);
    ::execv(path.c_str(), argv.data());
    ::_exit(127);
  }
  return pid;
}

int wait_exit(pid_t pid) {
  int status = 0;
  if (::waitpid(pid, &status, 0) != pid) return -1;
  return WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
}

TEST_F(KeepAwake, TheLoopHoldsTheMacAwakeUntilSignalled) {
  pid_t child = spawn({"keep-awake"});
  ASSERT_GT(child, 0);
  ASSERT_TRUE(eventually([&] {
    return power::clamshell_sleep_disabled() && assertions(child, keep_awake::IDLE_ASSERTION_TYPE) == 1;
  }));
  ::kill(child, SIGTERM);
  EXPECT_EQ(wait_exit(child), 0);
  EXPECT_EQ(assertions(child, keep_awake::IDLE_ASSERTION_TYPE), 0u);
  EXPECT_FALSE(power::clamshell_sleep_disabled());
}

TEST_F(KeepAwake, TheLoopEndsWhenItsParentExits) {
  // This test process adopts orphans, so the loop's getppid() never becomes 1.
  ASSERT_EQ(::prctl(PR_SET_CHILD_SUBREAPER, 1), 0);
  int pipe_fds[2];
  ASSERT_EQ(::pipe(pipe_fds), 0);
  pid_t middle = ::fork();
  if (middle == 0) {
    pid_t loop = spawn({"keep-awake"});
    (void)!::write(pipe_fds[1], &loop, sizeof loop);
    // Leave as soon as the loop has switched the lid setting: it has seen its parent by then,
    // though it may still be setting up.
    ::_exit(eventually([] { return power::clamshell_sleep_disabled(); }, std::chrono::milliseconds(10000), 1) ? 0
                                                                                                          : 3);
  }
  pid_t loop = 0;
  ASSERT_EQ(::read(pipe_fds[0], &loop, sizeof loop), static_cast<ssize_t>(sizeof loop));
  ::close(pipe_fds[0]);
  ::close(pipe_fds[1]);
  EXPECT_EQ(wait_exit(middle), 0);
  // Bounded: a loop that missed its parent's exit would run on for ever.
  int status = 0;
  const bool ended = eventually([&] { return ::waitpid(loop, &status, WNOHANG) == loop; });
  if (!ended) {
    ::kill(loop, SIGKILL);
    ::waitpid(loop, &status, 0);
  }
  ASSERT_TRUE(ended) << "the loop did not notice that its parent exited";
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
  EXPECT_EQ(assertions(loop, keep_awake::IDLE_ASSERTION_TYPE), 0u);
  EXPECT_FALSE(power::clamshell_sleep_disabled());
  ::prctl(PR_SET_CHILD_SUBREAPER, 0);
}

TEST_F(KeepAwake, ClearGivesTheLidSettingBack) {
  ASSERT_TRUE(keep_awake::set_clamshell_sleep_disabled(true));
  EXPECT_EQ(wait_exit(spawn({"keep-awake", "--clear"})), 0);
  EXPECT_FALSE(power::clamshell_sleep_disabled());
}

TEST_F(KeepAwake, WithoutARootDomainTheLoopFailsAtOnce) {
  power::Knobs k;
  k.root_domain = false;
  power::set_knobs(k);
  EXPECT_EQ(wait_exit(spawn({"keep-awake"})), 1);
}

}  // namespace
