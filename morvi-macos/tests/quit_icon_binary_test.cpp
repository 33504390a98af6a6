// `quit` and `icon` over the built binary on the default desktop: applications that quit from
// their Quit item, that put up a save sheet, that ignore SIGTERM or have no menu bar; pids that
// are not the simulated Mac's; the icons' PNGs, the cache's same bytes, and the identifiers refused.
#include <gtest/gtest.h>

#include <string>

#include <nlohmann/json.hpp>

#include "platform/image.h"
#include "support/ipc_server.h"
#include "support/server_binary.h"

namespace {

using nlohmann::json;

class QuitIconBinary : public ::testing::Test {
 protected:
  void SetUp() override {
    server_.emplace(socket_, control_path_);
    ASSERT_TRUE(server_->serving());
    control_.emplace(control_path_);
    ASSERT_TRUE(control_->connected());
  }

  json world() { return control_->ok({{"op", "world"}}); }
  // What the person sees: pointer, front application and key window.
  json seen() {
    const auto w = world();
    return {w["pointer"], w["front"], w["key_window"]};
  }
  std::int64_t pid_of(const std::string& bundle) {
    const auto now = world();
    for (const auto& w : now["windows"])
      if (w["bundle_id"] == bundle) return w["pid"];
    const auto listed = server_->ask("apps");
    for (const auto& a : listed["result"]["apps"])
      if (a["bundleIdentifier"] == bundle) return a["pid"];
    ADD_FAILURE() << bundle << " is not running";
    return 0;
  }
  bool has_windows(std::int64_t pid) {
    const auto now = world();
    for (const auto& w : now["windows"])
      if (w["pid"] == pid) return true;
    return false;
  }
  bool listed(std::int64_t pid) {
    const auto listed = server_->ask("apps");
    for (const auto& a : listed["result"]["apps"])
      if (a["pid"] == pid) return true;
    return false;
  }
  json quit(std::int64_t pid) { return server_->ask("quit", {{"pid", pid}}); }
  static json not_running(std::int64_t pid) {
    return {{"code", "stale_target"}, {"context", "Process " + std::to_string(pid) + " is not running"}};
  }

  test::TempDir dir_;
  std::string socket_ = (dir_.path() / "morvi.sock").string();
  std::string control_path_ = (dir_.path() / "control.sock").string();
  std::optional<test::ServerBinary> server_;
  std::optional<test::Control> control_;
};

TEST_F(QuitIconBinary, QuitFromTheQuitItemThenNotRunning) {
  const auto terminal = pid_of("com.apple.Terminal");
  ASSERT_TRUE(has_windows(terminal));
  const auto before = seen();
  EXPECT_EQ(quit(terminal)["result"], (json{{"exited", true}}));
  EXPECT_FALSE(has_windows(terminal));
  EXPECT_FALSE(listed(terminal));
  EXPECT_EQ(seen(), before);
  EXPECT_EQ(quit(terminal)["error"], not_running(terminal));
  EXPECT_EQ(server_->stderr_so_far().find("Quit"), std::string::npos) << server_->stderr_so_far();

  // The server itself, and its parent, are processes of this machine, not of the simulated Mac.
  EXPECT_EQ(quit(server_->pid())["error"], not_running(server_->pid()));
  EXPECT_EQ(quit(::getpid())["error"], not_running(::getpid()));
}

TEST_F(QuitIconBinary, ASaveSheetThenSigtermAfterTheGrace) {
  const auto notes = pid_of("com.apple.Notes");
  control_->ok({{"op", "app"}, {"pid", notes}, {"quit", "sheet"}});
  const auto before = seen();
  EXPECT_EQ(quit(notes)["result"], (json{{"exited", true}}));
  EXPECT_FALSE(has_windows(notes));
  EXPECT_EQ(seen(), before);
}

TEST_F(QuitIconBinary, SigtermIgnoredLeavesItRunning) {
  const auto safari = pid_of("com.apple.Safari");
  control_->ok({{"op", "app"}, {"pid", safari}, {"quit", "sheet"}, {"sigterm", "ignore"}});
  EXPECT_EQ(quit(safari)["result"], (json{{"exited", false}}));
  EXPECT_TRUE(listed(safari));
  // Its sheet is up on its window, behind the person's front window.
  const auto tree = control_->ok({{"op", "tree"}, {"pid", safari}});
  EXPECT_NE(tree.dump().find("AXSheet"), std::string::npos);
}

TEST_F(QuitIconBinary, WithoutAMenuBarItSaysSoAndSendsSigterm) {
  const auto dock = pid_of("com.apple.dock");
  EXPECT_EQ(quit(dock)["result"], (json{{"exited", true}}));
  EXPECT_NE(server_->stderr_so_far().find("Process " + std::to_string(dock) +
                                           " lists no Quit menu item; sending SIGTERM after the grace period\n"),
            std::string::npos)
      << server_->stderr_so_far();
}

TEST_F(QuitIconBinary, IconsArePngsAnsweredAgainWithTheSameBytes) {
  const auto icon = [&](const std::string& id) { return test::ask_full(socket_, "icon", {{"bundleIdentifier", id}}); };
  const auto textedit = icon("com.apple.TextEdit");
  EXPECT_EQ(textedit.header["result"], (json{{"icon", {{"format", "png"}, {"height", 48}, {"width", 48}}}}));
  ASSERT_EQ(textedit.bodies.size(), 1u);
  EXPECT_EQ(textedit.header["bodies"][0]["role"], "icon");
  const auto& png = textedit.bodies[0];
  ASSERT_GT(png.size(), 33u);
  // IHDR: 48 x 48, bit depth 8, colour type 6 (RGBA), compression, filter, interlace 0 (none).
  EXPECT_EQ(std::vector<std::uint8_t>(png.begin() + 16, png.begin() + 29),
            (std::vector<std::uint8_t>{0, 0, 0, 48, 0, 0, 0, 48, 8, 6, 0, 0, 0}));
  const auto decoded = platform::image::decode(png);
  ASSERT_TRUE(decoded);
  EXPECT_EQ(decoded->rgba()[(24 * 48 + 24) * 4 + 3], 255);  // opaque at its centre
  EXPECT_EQ(decoded->rgba()[3], 0);                          // transparent at its corner

  EXPECT_EQ(icon("com.apple.TextEdit").bodies, textedit.bodies);
  const auto safari = icon("com.apple.Safari");
  ASSERT_EQ(safari.bodies.size(), 1u);
  EXPECT_NE(safari.bodies[0], png);
  EXPECT_EQ(icon("com.apple.calculator").bodies.size(), 1u);  // installed, not running

  for (const auto& unknown : {std::string("com.example.nothing"), std::string(255, 'a')}) {
    const auto none = icon(unknown);
    EXPECT_EQ(none.header["result"], (json{{"icon", nullptr}}));
    EXPECT_TRUE(none.bodies.empty());
  }
  for (const auto& refused : {std::string(), std::string(256, 'a'), std::string("/Applications/Safari.app")}) {
    EXPECT_EQ(icon(refused).header["error"],
              (json{{"code", "bad_params"}, {"context", "bundleIdentifier must be 1 to 255 bytes and not a path"}}));
  }
}

}  // namespace
