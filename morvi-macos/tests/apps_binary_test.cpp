// The `apps` method and the person's steps over the built binary on the default desktop: what is
// listed, how the person changes it, a locked session and a hung application. Every step of the
// person is checked against the pointer, front application and key window it leaves, and every
// observation is checked to leave them alone.
#include <gtest/gtest.h>

#include <string>

#include <nlohmann/json.hpp>

#include "support/ipc_server.h"
#include "support/server_binary.h"

namespace {

using nlohmann::json;

// What the person sees.
struct Seen {
  json pointer, front, key;
  friend bool operator==(const Seen&, const Seen&) = default;
};
void PrintTo(const Seen& s, std::ostream* os) {
  *os << s.pointer.dump() << " " << s.front.dump() << " " << s.key.dump();
}

class AppsBinary : public ::testing::Test {
 protected:
  Seen seen() {
    const auto w = control_->ok({{"op", "world"}});
    return {w["pointer"], w["front"], w["key_window"]};
  }
  json world() { return control_->ok({{"op", "world"}}); }
  void start(std::vector<std::pair<std::string, std::string>> env = {}) {
    server_.emplace(socket_, control_path_, std::move(env));
    ASSERT_TRUE(server_->serving());
    control_.emplace(control_path_);
    ASSERT_TRUE(control_->connected());
  }
  // `apps`, checked to leave the person's desktop as it was; its list.
  json apps(const json& params = json::object()) {
    const auto before = seen();
    const auto reply = server_->ask("apps", params);
    EXPECT_EQ(seen(), before) << "apps changed what the person sees";
    return reply;
  }
  json list() {
    const auto reply = apps();
    EXPECT_TRUE(reply.contains("result")) << reply.dump();
    return reply.value("result", json::object()).value("apps", json::array());
  }
  static const json* app(const json& list, const std::string& bundle) {
    for (const auto& a : list)
      if (a["bundleIdentifier"] == bundle) return &a;
    return nullptr;
  }
  static json key(const json& world, const std::string& title) {
    for (const auto& w : world["windows"])
      if (w["title"] == title) return {{"pid", w["pid"]}, {"window", w["window"]}};
    return nullptr;
  }

  test::TempDir dir_;
  std::string socket_ = (dir_.path() / "morvi.sock").string();
  std::string control_path_ = (dir_.path() / "control.sock").string();
  std::optional<test::ServerBinary> server_;
  std::optional<test::Control> control_;
};

TEST_F(AppsBinary, ListsTheDefaultDesktopInLaunchOrderAndTracesTheJob) {
  start({{"MORVI_MACOS_DEBUG", "1"}});
  const auto listed = list();
  const auto w = world();

  std::vector<std::string> names;
  std::vector<std::string> active;
  std::int64_t last_pid = 0;
  for (const auto& a : listed) {
    names.push_back(a["name"]);
    if (a["active"] == true) active.push_back(a["name"]);
    EXPECT_GT(a["pid"].get<std::int64_t>(), last_pid) << "launch order";
    last_pid = a["pid"];
  }
  EXPECT_EQ(names, (std::vector<std::string>{"Finder", "TextEdit", "Safari", "Notes", "Terminal", "Firefox"}));
  EXPECT_EQ(active, std::vector<std::string>{"TextEdit"});

  // Every window is a normal on-screen one of the world, as the world lists it.
  std::vector<std::string> titles;
  for (const auto& a : listed) {
    for (const auto& win : a["windows"]) {
      const auto& t = win["target"];
      const json* found = nullptr;
      for (const auto& x : w["windows"])
        if (x["window"] == t["windowId"]) found = &x;
      ASSERT_TRUE(found) << win.dump();
      EXPECT_EQ((*found)["layer"], 0);
      EXPECT_EQ((*found)["on_screen"], true);
      EXPECT_EQ((*found)["pid"], a["pid"]);
      EXPECT_EQ(t["pid"], a["pid"]);
      EXPECT_GT(t["processStartedAtMs"].get<std::int64_t>(), 0);
      const auto& b = (*found)["bounds"];
      EXPECT_EQ(t["bounds"], (json{{"x", b[0]}, {"y", b[1]}, {"width", b[2]}, {"height", b[3]}}));
      EXPECT_GE(b[2].get<double>(), 40);
      EXPECT_GE(b[3].get<double>(), 40);
      EXPECT_EQ(win["title"], (*found)["title"]);
      EXPECT_FALSE(win.contains("parked_offscreen"));
      titles.push_back(win["title"]);
    }
  }
  for (const std::string left_out : {"Dock", "Reading List", ""}) {
    EXPECT_EQ(std::count(titles.begin(), titles.end(), left_out), 0) << left_out;
  }
  const json* textedit = app(listed, "com.apple.TextEdit");
  ASSERT_TRUE(textedit);
  ASSERT_EQ((*textedit)["windows"].size(), 1u);
  EXPECT_EQ((*textedit)["windows"][0]["title"], "Untitled");
  EXPECT_EQ((*textedit)["windows"][0]["focused"], true);
  EXPECT_EQ((*textedit)["bundlePath"], "/System/Applications/TextEdit.app");

  const auto err = server_->stop_and_read_stderr();
  const auto start_at = err.find(" ms apps: start\n");
  EXPECT_NE(start_at, std::string::npos) << err;
  EXPECT_NE(err.find(" ms apps: end\n", start_at), std::string::npos) << err;
}

TEST_F(AppsBinary, PersonActsAndTheListFollows) {
  start();
  const auto w = world();
  const auto safari_key = key(w, "Start Page");
  const auto textedit_key = key(w, "Untitled");

  // A click on TextEdit's checkbox flips it; typing lands at the end of its text.
  control_->ok({{"op", "person"}, {"do", {{{"move", {10, 500}}}, {{"click", {370, 162}}}, {{"type", " More."}}}}});
  auto now = seen();
  EXPECT_EQ(now.pointer, json::array({370, 162}));
  EXPECT_EQ(now.front["bundle_id"], "com.apple.TextEdit");
  EXPECT_EQ(now.key, textedit_key);
  const auto tree = control_->ok({{"op", "tree"}, {"window", textedit_key["window"]}}).dump();
  EXPECT_NE(tree.find(R"("title":"Wrap","value":0)"), std::string::npos) << tree;
  EXPECT_NE(tree.find(R"(This is a plain text document. More.")"), std::string::npos) << tree;

  // Activating leaves the pointer; the application and its front window take the front.
  control_->ok({{"op", "person"}, {"do", {{{"activate", "com.apple.Safari"}}}}});
  now = seen();
  EXPECT_EQ(now.pointer, json::array({370, 162}));
  EXPECT_EQ(now.front["bundle_id"], "com.apple.Safari");
  EXPECT_EQ(now.key, safari_key);
  const auto listed = list();
  ASSERT_TRUE(app(listed, "com.apple.Safari"));
  EXPECT_EQ((*app(listed, "com.apple.Safari"))["active"], true);
  EXPECT_EQ((*app(listed, "com.apple.Safari"))["windows"][0]["focused"], true);
  EXPECT_EQ((*app(listed, "com.apple.TextEdit"))["active"], false);
  EXPECT_EQ((*app(listed, "com.apple.TextEdit"))["windows"][0]["focused"], true) << "its own key window still";

  // A bad step is refused and changes nothing.
  const auto refused = control_->ask({{"op", "person"}, {"do", {{{"move", {1, 1}}}, {{"key", "hyper"}}}}});
  EXPECT_TRUE(refused.contains("error")) << refused.dump();
  EXPECT_EQ(seen(), now);
}

TEST_F(AppsBinary, LockedSessionAndHungApplication) {
  start();
  control_->ok({{"op", "session"}, {"locked", true}});
  for (const json& params : {json::object(), json{{"x", 1}}, json::array(), json(7)}) {
    const auto reply = apps(params);
    EXPECT_EQ(reply["error"]["code"], "locked") << reply.dump();
    EXPECT_EQ(reply["error"]["context"], "The console session is locked") << reply.dump();
  }
  control_->ok({{"op", "session"}, {"locked", false}});
  EXPECT_EQ(apps(json{{"x", 1}})["error"]["code"], "bad_params");

  control_->ok({{"op", "app"}, {"bundle_id", "com.apple.TextEdit"}, {"accessibility", "hung"}});
  auto listed = list();
  const json* textedit = app(listed, "com.apple.TextEdit");
  ASSERT_TRUE(textedit);
  EXPECT_EQ((*textedit)["active"], true);
  ASSERT_EQ((*textedit)["windows"].size(), 1u);
  EXPECT_EQ((*textedit)["windows"][0]["focused"], false) << "no answer, no focus mark";
  EXPECT_EQ((*textedit)["windows"][0]["title"], "Untitled");
  EXPECT_EQ((*app(listed, "com.apple.Safari"))["windows"][0]["focused"], true) << "others answer as usual";

  control_->ok({{"op", "app"}, {"bundle_id", "com.apple.TextEdit"}, {"accessibility", "normal"}});
  listed = list();
  EXPECT_EQ((*app(listed, "com.apple.TextEdit"))["windows"][0]["focused"], true);
}

}  // namespace
