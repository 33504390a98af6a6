#include "platform/power.h"

#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>

#include <gtest/gtest.h>

#include "temp_dir.h"

namespace power = platform::power;
namespace fs = std::filesystem;

namespace {

class Power : public ::testing::Test {
 protected:
  void SetUp() override {
    ::setenv("MORVI_SIM_STATE_DIR", dir_.c_str(), 1);
  }
  void TearDown() override {
    ::unsetenv("MORVI_SIM_STATE_DIR");
  }
  morvi_testing::TempDir temp_{"morvi-power-test"};
  const fs::path& dir_ = temp_.path();
};

std::size_t assertions_of(pid_t pid) {
  std::optional<nlohmann::json> dict;
  if (power::copy_assertions_by_process(&dict) != power::SUCCESS || !dict) return 0;
  auto it = dict->find(std::to_string(pid));
  return it == dict->end() ? 0 : it->size();
}

TEST_F(Power, AssertionsAreListedByOwnerUntilReleased) {
  power::AssertionId a = 0, b = 0;
  ASSERT_EQ(power::assertion_create_with_name("PreventUserIdleDisplaySleep", power::LEVEL_ON, "why", &a),
            power::SUCCESS);
  ASSERT_EQ(power::assertion_create_with_name("PreventUserIdleSystemSleep", power::LEVEL_ON, "why", &b),
            power::SUCCESS);
  EXPECT_NE(a, b);

  std::optional<nlohmann::json> dict;
  ASSERT_EQ(power::copy_assertions_by_process(&dict), power::SUCCESS);
  ASSERT_TRUE(dict);
  const auto& mine = (*dict)[std::to_string(::getpid())];
  ASSERT_EQ(mine.size(), 2u);
  EXPECT_EQ(mine[0]["AssertType"], "PreventUserIdleDisplaySleep");
  EXPECT_EQ(mine[0]["AssertName"], "why");
  EXPECT_EQ(mine[0]["AssertLevel"], 255);
  EXPECT_EQ(mine[0]["AssertPID"], ::getpid());

  EXPECT_EQ(power::assertion_release(a), power::SUCCESS);
  EXPECT_EQ(power::assertion_release(a), power::NOT_FOUND);
  EXPECT_EQ(assertions_of(::getpid()), 1u);
  EXPECT_EQ(power::assertion_release(b), power::SUCCESS);
  EXPECT_EQ(assertions_of(::getpid()), 0u);
}

TEST_F(Power, AssertionsOfAnExitedProcessVanish) {
  int ready[2];
  ASSERT_EQ(::pipe(ready), 0);
  pid_t child = ::fork();
  ASSERT_GE(child, 0);
  if (child == 0) {
    power::AssertionId id = 0;
    power::assertion_create_with_name("PreventUserIdleSystemSleep", power::LEVEL_ON, "child", &id);
    char c = 'x';
    (void)!::write(ready[1], &c, 1);
    ::pause();
    ::_exit(0);
  }
  char c;
  ASSERT_EQ(::read(ready[0], &c, 1), 1);
  EXPECT_EQ(assertions_of(child), 1u);
  ::kill(child, SIGKILL);
  // Not yet reaped: a zombie owns nothing either.
  for (int i = 0; i < 200 && assertions_of(child) != 0; ++i) ::usleep(5000);
  EXPECT_EQ(assertions_of(child), 0u);
  ::waitpid(child, nullptr, 0);
  ::close(ready[0]);
  ::close(ready[1]);
}

TEST_F(Power, RootDomainMethodTwelveSetsTheClamshellState) {
  EXPECT_FALSE(power::clamshell_sleep_disabled());
  power::Service service = power::service_matching(power::ROOT_DOMAIN);
  ASSERT_NE(service, 0u);
  power::Connect connect = 0;
  ASSERT_EQ(power::service_open(service, 0, &connect), power::SUCCESS);
  const std::uint64_t on[] = {1};
  EXPECT_EQ(power::connect_call_scalar_method(connect, power::SET_CLAMSHELL_SLEEP_STATE, on), power::SUCCESS);
  EXPECT_TRUE(power::clamshell_sleep_disabled());
  const std::uint64_t off[] = {0};
  EXPECT_EQ(power::connect_call_scalar_method(connect, power::SET_CLAMSHELL_SLEEP_STATE, off), power::SUCCESS);
  EXPECT_FALSE(power::clamshell_sleep_disabled());
  EXPECT_EQ(power::connect_call_scalar_method(connect, 13, off), power::UNSUPPORTED);
  EXPECT_EQ(power::service_close(connect), power::SUCCESS);
  EXPECT_EQ(power::connect_call_scalar_method(connect, power::SET_CLAMSHELL_SLEEP_STATE, on), power::BAD_ARGUMENT);
  EXPECT_EQ(power::service_matching("IOSomethingElse"), 0u);
}

TEST_F(Power, KnobsShapeEveryAnswer) {
  power::Knobs k;
  k.root_domain = false;
  k.refuse_assertions = true;
  k.assertions_by_process_status = power::ERROR;
  k.power_source = "Battery Power";
  power::set_knobs(k);

  EXPECT_EQ(power::service_matching(power::ROOT_DOMAIN), 0u);
  power::AssertionId id = 0;
  EXPECT_EQ(power::assertion_create_with_name("PreventUserIdleDisplaySleep", 255, "x", &id), power::NOT_PERMITTED);
  std::optional<nlohmann::json> dict;
  EXPECT_EQ(power::copy_assertions_by_process(&dict), power::ERROR);
  EXPECT_FALSE(dict);
  auto info = power::copy_power_sources_info();
  ASSERT_TRUE(info);
  EXPECT_EQ(power::providing_power_source_type(*info), "Battery Power");

  k = power::Knobs{};
  k.power_source.reset();
  k.assertions_by_process_empty = true;
  power::set_knobs(k);
  EXPECT_FALSE(power::copy_power_sources_info());
  EXPECT_EQ(power::copy_assertions_by_process(&dict), power::SUCCESS);
  EXPECT_FALSE(dict);

  power::reset();
  EXPECT_NE(power::service_matching(power::ROOT_DOMAIN), 0u);
}

TEST_F(Power, AStateFileWithBytesAfterItsJsonIsUnreadable) {
  // Unreadable state counts as empty, so the knob it holds is not in force.
  const std::string state = R"({"knobs":{"refuseAssertions":true}})";
  const std::string cases[] = {state + " x", state + '\0' + "x"};
  for (const auto& text : cases) {
    { std::ofstream(dir_ / "power.json", std::ios::binary) << text; }
    power::AssertionId id = 0;
    EXPECT_EQ(power::assertion_create_with_name("PreventUserIdleDisplaySleep", 255, "x", &id), power::SUCCESS)
        << text;
    power::assertion_release(id);
  }
}

TEST_F(Power, AStateDirectoryOthersCanWriteIsRefused) {
  ASSERT_EQ(::chmod(dir_.c_str(), 0777), 0);
  power::AssertionId id = 0;
  EXPECT_EQ(power::assertion_create_with_name("PreventUserIdleDisplaySleep", 255, "x", &id), power::ERROR);
  EXPECT_FALSE(fs::exists(dir_ / "power.json"));
}

TEST_F(Power, AChangeThatCouldNotBeSavedIsAFailure) {
  power::AssertionId id = 0;
  ASSERT_EQ(power::assertion_create_with_name("PreventUserIdleDisplaySleep", 255, "x", &id), power::SUCCESS);
  // The state can no longer be rewritten: the temporary file's name is taken by a directory.
  fs::create_directory(dir_ / ("power.json." + std::to_string(::getpid()) + ".tmp"));
  power::AssertionId other = 0;
  EXPECT_EQ(power::assertion_create_with_name("PreventUserIdleSystemSleep", 255, "y", &other), power::ERROR);
  EXPECT_EQ(power::assertion_release(id), power::ERROR);
  EXPECT_EQ(assertions_of(::getpid()), 1u);

  power::Connect connect = 0;
  ASSERT_EQ(power::service_open(power::service_matching(power::ROOT_DOMAIN), 0, &connect), power::SUCCESS);
  const std::uint64_t disable[] = {1};
  EXPECT_EQ(power::connect_call_scalar_method(connect, power::SET_CLAMSHELL_SLEEP_STATE, disable), power::ERROR);
  power::service_close(connect);
  EXPECT_FALSE(power::clamshell_sleep_disabled());
}

}  // namespace
