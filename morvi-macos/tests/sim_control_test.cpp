// The built morvi-macos binary with MORVI_SIM_CONTROL set: the simulated desktop's control socket
// beside the server's own, seen and driven from outside.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <poll.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <csignal>
#include <filesystem>
#include <fstream>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include <nlohmann/json.hpp>

#include "support/ipc_client.h"
#include "support/ipc_server.h"
#include "support/server_binary.h"

namespace {

namespace fs = std::filesystem;
using nlohmann::json;
using namespace std::chrono_literals;

using test::Control;
using test::serving;
using Server = test::ServerBinary;

class SimControl : public ::testing::Test {
 protected:
  test::TempDir dir_;
  std::string socket_ = (dir_.path() / "morvi.sock").string();
  std::string control_ = (dir_.path() / "control.sock").string();
};

TEST_F(SimControl, DrivesTheDefaultDesktopBesideTheServer) {
  Server server(socket_, control_);
  ASSERT_TRUE(serving(socket_));
  struct stat st {};
  ASSERT_EQ(::lstat(control_.c_str(), &st), 0);
  EXPECT_TRUE(S_ISSOCK(st.st_mode));
  EXPECT_EQ(st.st_mode & 0777, 0600u);

  Control c(control_);
  ASSERT_TRUE(c.connected());
  // Refusals answer an error and the connection goes on.
  for (const std::string line : {R"({"op": "teleport"})", R"({"op": "world", "extra": 1})",
                                 R"({"op": "window", "window": 424242, "close": true})",
                                 R"({"op": "app", "bundle_id": "com.example.none", "accessibility": "hung"})",
                                 "not json", "{\"op\": \"\xc3\"}"}) {
    const auto reply = c.ask_line(line);
    EXPECT_TRUE(reply.is_object() && reply.contains("error")) << line << " -> " << reply.dump();
  }

  const auto world = c.ok({{"op", "world"}});
  EXPECT_EQ(world["front"]["bundle_id"], "com.apple.TextEdit");
  ASSERT_TRUE(world["key_window"].is_object()) << world.dump();
  std::optional<json> key;
  for (auto& w : world["windows"])
    if (w["window"] == world["key_window"]["window"]) key = w;
  ASSERT_TRUE(key);
  EXPECT_EQ((*key)["title"], "Untitled");
  EXPECT_EQ((*key)["pid"], world["front"]["pid"]);

  // Each application window's tree is the window as listed, titled and framed alike.
  int trees = 0;
  for (auto& w : world["windows"]) {
    if (w["layer"] != 0) continue;
    const auto tree = c.ok({{"op", "tree"}, {"window", w["window"]}});
    EXPECT_EQ(tree["role"], "AXWindow") << w.dump();
    EXPECT_EQ(tree["title"], w["title"]) << w.dump();
    EXPECT_EQ(tree["frame"], w["bounds"]) << w.dump();
    ++trees;
  }
  EXPECT_GE(trees, 6);

  // The lock is the server's to see.
  c.ok({{"op", "session"}, {"locked", true}});
  const auto locked = test::ask(socket_, "apps");
  EXPECT_EQ(locked["error"]["code"], "locked") << locked.dump();
  EXPECT_EQ(locked["error"]["context"], "The console session is locked") << locked.dump();
  c.ok({{"op", "session"}, {"locked", false}});
  const auto unlocked = test::ask(socket_, "apps");
  ASSERT_TRUE(unlocked.is_object()) << unlocked.dump();
  EXPECT_NE(unlocked.value("error", json::object()).value("code", ""), "locked") << unlocked.dump();

  // The person copies twice: the count grows each time.
  const auto first = c.ok({{"op", "clipboard"}, {"text", "one"}})["change_count"].get<std::int64_t>();
  const auto second = c.ok({{"op", "clipboard"}, {"text", "two"}})["change_count"].get<std::int64_t>();
  EXPECT_GT(second, first);
  EXPECT_EQ(c.ok({{"op", "world"}})["clipboard"], (json{{"change_count", second}, {"text", "two"}}));

  // Shutdown removes both sockets.
  EXPECT_EQ(server.terminate(), 0);
  EXPECT_FALSE(fs::exists(fs::symlink_status(socket_)));
  EXPECT_FALSE(fs::exists(fs::symlink_status(control_)));
}

TEST_F(SimControl, AControlSocketThatCannotBindOnlyWarns) {
  // Taken already: the file is left alone and the server serves on.
  { std::ofstream(control_) << "taken"; }
  Server server(socket_, control_);
  ASSERT_TRUE(serving(socket_));
  EXPECT_EQ(server.terminate(), 0);
  const auto text = server.stderr_text();
  EXPECT_NE(text.find("morvi-macos: the simulated desktop's control socket is not served: "), std::string::npos)
      << text;
  EXPECT_NE(text.find("already exists"), std::string::npos) << text;
  EXPECT_EQ(fs::file_size(control_), 5u);
}

}  // namespace

// The events op answers in the same framing whatever has happened: nothing in the server acts
// through accessibility yet, so the log it shows is the one the binary starts with.
TEST_F(SimControl, EventsAnswerFromASequenceNumberOn) {
  Server server(socket_, control_);
  ASSERT_TRUE(serving(socket_));
  Control c(control_);
  ASSERT_TRUE(c.connected());
  const auto all = c.ok({{"op", "events"}});
  ASSERT_TRUE(all["events"].is_array()) << all.dump();
  ASSERT_TRUE(all["next"].is_number_unsigned()) << all.dump();
  EXPECT_EQ(all["lost"], 0);
  for (auto& e : all["events"]) {
    EXPECT_LT(e["seq"].get<std::uint64_t>(), all["next"].get<std::uint64_t>()) << e.dump();
    EXPECT_TRUE(e["route"] == "ax" || e["route"] == "hid" || e["route"] == "pid") << e.dump();
  }
  // From the next number on there is nothing yet, and asking changes nothing.
  const auto later = c.ok({{"op", "events"}, {"since", all["next"]}});
  EXPECT_EQ(later, (json{{"next", all["next"]}, {"events", json::array()}, {"lost", 0}}));
  for (const std::string line : {R"({"op": "events", "since": "1"})", R"({"op": "events", "since": -3})",
                                 R"({"op": "events", "until": 3})"}) {
    const auto reply = c.ask_line(line);
    EXPECT_TRUE(reply.is_object() && reply.contains("error")) << line << " -> " << reply.dump();
  }
  EXPECT_EQ(server.terminate(), 0);
}
