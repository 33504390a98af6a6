// Over the built binary: a desktop whose window server offers no second connection starts the server
// with the window-order warning, and the server serves all the same.
#include <gtest/gtest.h>

#include <fstream>
#include <string>

#include <nlohmann/json.hpp>

#include "support/ipc_server.h"
#include "support/server_binary.h"

namespace {

TEST(SkyLightBinary, WithoutANewConnectionStartUpWarnsAndServes) {
  test::TempDir dir;
  auto scene = nlohmann::json::parse(std::ifstream(MORVI_DEFAULT_SCENE_FILE));
  scene["skylight_missing"] = {"SLSNewConnection"};
  const auto scene_path = (dir.path() / "scene.json").string();
  std::ofstream(scene_path) << scene.dump();

  test::ServerBinary server((dir.path() / "morvi.sock").string(), (dir.path() / "control.sock").string(),
                            {{"MORVI_SIM_SCENE", scene_path}});
  ASSERT_TRUE(server.serving());
  const std::string warning =
      "SkyLight window-order notifications are unavailable; a real-pointer press refuses when the window is not in "
      "front at once\n";
  EXPECT_NE(server.stderr_so_far().find(warning), std::string::npos) << server.stderr_so_far();
  EXPECT_EQ(server.terminate(), 0);
}

TEST(SkyLightBinary, TheDefaultDesktopStartsWithoutTheWarning) {
  test::TempDir dir;
  test::ServerBinary server((dir.path() / "morvi.sock").string(), (dir.path() / "control.sock").string());
  ASSERT_TRUE(server.serving());
  EXPECT_EQ(server.terminate(), 0);
  EXPECT_EQ(server.stderr_text().find("SkyLight"), std::string::npos) << server.stderr_text();
}

}  // namespace
