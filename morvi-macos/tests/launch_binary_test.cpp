// The `launch` method over the built binary on the default desktop: what each query answers, and
// that the person's front application, key window and pointer are as they were afterwards.
#include <gtest/gtest.h>

#include <chrono>
#include <string>
#include <thread>

#include <nlohmann/json.hpp>

#include "support/ipc_server.h"
#include "support/server_binary.h"

namespace {

using nlohmann::json;
using namespace std::chrono_literals;

struct Seen {
  json pointer, front, key;
  friend bool operator==(const Seen&, const Seen&) = default;
};
void PrintTo(const Seen& s, std::ostream* os) { *os << s.pointer.dump() << " " << s.front.dump() << " " << s.key.dump(); }

class LaunchBinary : public ::testing::Test {
 protected:
  void SetUp() override {
    server_.emplace(socket_, control_path_);
    ASSERT_TRUE(server_->serving());
    control_.emplace(control_path_);
    ASSERT_TRUE(control_->connected());
    before_ = seen();
  }
  json world() { return control_->ok({{"op", "world"}}); }
  Seen seen() {
    const auto w = world();
    return {w["pointer"], w["front"], w["key_window"]};
  }
  json launch(const std::string& query, bool wait_for_window = false) {
    return server_->ask("launch", {{"bundleIdentifier", query}, {"waitForWindow", wait_for_window}});
  }
  // The person's desktop as it was before the launch; an application that took the front is given
  // a little real time to be sent back.
  void expect_person_undisturbed() {
    for (int i = 0; i < 300 && seen() != before_; ++i) std::this_thread::sleep_for(10ms);
    EXPECT_EQ(seen(), before_);
  }

  test::TempDir dir_;
  std::string socket_ = (dir_.path() / "morvi.sock").string();
  std::string control_path_ = (dir_.path() / "control.sock").string();
  std::optional<test::ServerBinary> server_;
  std::optional<test::Control> control_;
  Seen before_;
};

TEST_F(LaunchBinary, LaunchesInTheBackgroundThenReopens) {
  const auto reply = launch("com.apple.calculator", true);
  ASSERT_TRUE(reply.contains("result")) << reply.dump();
  const auto& r = reply["result"];
  EXPECT_EQ(r["launched"], true);
  EXPECT_EQ(r["bundleIdentifier"], "com.apple.calculator");
  EXPECT_EQ(r["name"], "Calculator");
  const auto pid = r["pid"];
  ASSERT_TRUE(pid.is_number_integer());
  EXPECT_EQ(r["app"]["pid"], pid);
  EXPECT_EQ(r["app"]["active"], false);
  ASSERT_EQ(r["app"]["windows"].size(), 1u) << r.dump();
  EXPECT_EQ(r["app"]["windows"][0]["title"], "Calculator");
  const auto window = r["app"]["windows"][0]["target"]["windowId"];

  bool shown = false;
  const auto listed = world();
  for (const auto& w : listed["windows"]) shown = shown || (w["pid"] == pid && w["window"] == window && w["on_screen"] == true);
  EXPECT_TRUE(shown) << "the launched window is not in the world";
  expect_person_undisturbed();

  const auto again = launch("Calculator");
  ASSERT_TRUE(again.contains("result")) << again.dump();
  EXPECT_EQ(again["result"]["launched"], false);
  EXPECT_EQ(again["result"]["pid"], pid);
  expect_person_undisturbed();
}

TEST_F(LaunchBinary, AnApplicationThatActivatesItselfIsSentBack) {
  const auto reply = launch("com.apple.Preview", true);
  ASSERT_TRUE(reply.contains("result")) << reply.dump();
  EXPECT_EQ(reply["result"]["name"], "Preview");
  expect_person_undisturbed();
  EXPECT_EQ(seen().front["bundle_id"], "com.apple.TextEdit");
}

TEST_F(LaunchBinary, AnswersAndRefusalsOfEachKindOfQuery) {
  const auto legacy = launch("/Applications/Utilities/Legacy Tool.app");
  ASSERT_TRUE(legacy.contains("result")) << legacy.dump();
  EXPECT_EQ(legacy["result"]["bundleIdentifier"], nullptr);
  EXPECT_EQ(legacy["result"]["name"], "Legacy Tool");
  EXPECT_EQ(legacy["result"]["launched"], true);

  const auto nothing = launch("com.example.nothing");
  EXPECT_EQ(nothing["error"]["code"], "bad_params") << nothing.dump();
  EXPECT_EQ(nothing["error"]["context"], "No installed application matches com.example.nothing");

  const auto nowhere = launch("/Applications/Nowhere.app");
  EXPECT_EQ(nowhere["error"]["code"], "injection_failed") << nowhere.dump();
  EXPECT_TRUE(nowhere["error"]["context"].get<std::string>().starts_with(
      "LaunchServices could not open the application: "))
      << nowhere.dump();

  // No window ever comes: the wait for one ends without an error.
  const auto helper = launch("com.example.menuhelper", true);
  ASSERT_TRUE(helper.contains("result")) << helper.dump();
  EXPECT_EQ(helper["result"]["app"], nullptr);
  EXPECT_EQ(helper["result"]["name"], "Menu Helper");
  expect_person_undisturbed();
}

}  // namespace
