// The process world's first load. Nothing in this program touches the world outside the death
// tests, so each forked child loads it for the first time.
#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>

#include "platform/process.h"
#include "platform/scene.h"
#include "platform/world.h"
#include "temp_dir.h"

namespace platform::scene {
namespace {

namespace fs = std::filesystem;

class SceneEnvDeathTest : public ::testing::Test {
 protected:
  void SetUp() override { ::testing::FLAGS_gtest_death_test_style = "fast"; }
  std::string write(const std::string& name, const std::string& text) { return temp_.write(name, text); }
  morvi_testing::TempDir temp_{"morvi-scene-env"};
  const fs::path& dir_ = temp_.path();
};

TEST_F(SceneEnvDeathTest, TheVariableNamesTheSceneOfTheProcess) {
  auto good = write("env.json", R"({"os": {"major": 13}, "displays": [{"bounds": [0, 0, 10, 10]}]})");
  EXPECT_EXIT(
      {
        ::setenv(ENV, good.c_str(), 1);
        std::_Exit(!world::load() && process::os_version().major == 13 ? 7 : 8);
      },
      ::testing::ExitedWithCode(7), "");
  EXPECT_EXIT(
      {
        ::unsetenv(ENV);
        std::_Exit(!world::load() && process::os_version().major == 14 ? 7 : 8);
      },
      ::testing::ExitedWithCode(7), "");
}

TEST_F(SceneEnvDeathTest, AMalformedSceneStopsTheProcessWithItsPlace) {
  auto bad = write("env-bad.json", "{\"displays\": [\n  {\"bounds\": [0, 0, 10, 10]}\n  {}\n]}");
  EXPECT_EXIT(
      {
        ::setenv(ENV, bad.c_str(), 1);
        // load() reports the refusal to a caller that asks first ...
        auto refusal = world::load();
        if (!refusal || refusal->find(bad + ": parse error at line 3") != 0) std::_Exit(8);
        // ... and any use of the world afterwards ends the process.
        (void)process::os_version();
        std::_Exit(9);
      },
      ::testing::ExitedWithCode(1), "the simulated desktop cannot start: .*env-bad.json: parse error at line 3");
}

}  // namespace
}  // namespace platform::scene
