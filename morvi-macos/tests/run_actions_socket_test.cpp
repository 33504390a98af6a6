// run_actions over the built server's socket on the default simulated desktop, after the person
// switched to Safari (whose window covers TextEdit's): batches on background windows, the
// refusals before anything is sent, held presses and drags, a stop during a press and a screen
// batch on a handed-back window. What reached which process is read from the control socket's
// event log, what the applications did from their trees; every test ends with the person's
// pointer, front application and key window as they were and nothing held.
#include <gtest/gtest.h>

#include <chrono>
#include <cmath>
#include <future>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "macos/ax/windows.h"
#include "platform/scene.h"
#include "platform/world.h"
#include "support/server_binary.h"
#include "temp_dir.h"

namespace {

using json = nlohmann::json;
using namespace std::chrono_literals;

json find(const json& node, const std::string& role, const std::optional<std::string>& title = std::nullopt) {
  if (node.value("role", "") == role && (!title || node.value("title", "") == *title)) return node;
  for (const auto& child : node.value("children", json::array())) {
    auto found = find(child, role, title);
    if (!found.is_null()) return found;
  }
  return nullptr;
}

json click(double x, double y) { return {{"type", "click"}, {"x", x}, {"y", y}}; }
json type(const std::string& text) { return {{"type", "type"}, {"text", text}}; }
const json TREE{{"tree", "full"}};

struct Window {
  json target;  // as a request names it
  std::int32_t pid = 0;
  std::uint32_t id = 0;
  double x = 0, y = 0;
};

class RunActionsSocket : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    // The server runs the same built-in desktop: its process start times are read here alike.
    platform::world::install(platform::scene::default_world());
  }
  static void TearDownTestSuite() { platform::world::reset(); }

  void SetUp() override {
    socket_ = (dir_.path() / "morvi.sock").string();
    const auto control_path = (dir_.path() / "control.sock").string();
    server_ = std::make_unique<test::ServerBinary>(socket_, control_path);
    ASSERT_TRUE(test::serving(socket_));
    control_ = std::make_unique<test::Control>(control_path);
    ASSERT_TRUE(control_->connected());
    control_->ok({{"op", "person"}, {"do", json::array({{{"activate", "com.apple.Safari"}}})}});
    before_ = control_->ok({{"op", "world"}});
    ASSERT_EQ(before_["front"]["bundle_id"], "com.apple.Safari");
  }
  void TearDown() override {
    if (!control_) return;
    const auto after = control_->ok({{"op", "world"}});
    EXPECT_EQ(after["pointer"], before_["pointer"]);
    EXPECT_EQ(after["front"], before_["front"]);
    EXPECT_EQ(after["key_window"], before_["key_window"]);
    EXPECT_EQ(after["held"], (json{{"buttons", json::array()}, {"keys", json::array()}}));
  }

  Window window(const std::string& title) {
    for (const auto& w : before_["windows"]) {
      if (w["title"] != title) continue;
      Window out;
      out.pid = w["pid"];
      out.id = w["window"];
      out.x = w["bounds"][0];
      out.y = w["bounds"][1];
      out.target = {{"pid", out.pid},
                    {"processStartedAtMs", macos::windows::process_started_at_ms(out.pid).value_or(0)},
                    {"windowId", out.id},
                    {"bounds", {{"x", w["bounds"][0]}, {"y", w["bounds"][1]}, {"width", w["bounds"][2]},
                                {"height", w["bounds"][3]}}}};
      return out;
    }
    ADD_FAILURE() << "no window " << title;
    return {};
  }

  // The centre of the first element of that role (and title) in the window, window-local.
  std::pair<double, double> centre(const Window& w, const std::string& role,
                                   const std::optional<std::string>& title = std::nullopt) {
    const auto found = find(tree(w), role, title);
    EXPECT_FALSE(found.is_null()) << role;
    if (found.is_null()) return {0, 0};
    const auto& f = found["frame"];
    return {std::round(f[0].get<double>() + f[2].get<double>() / 2 - w.x),
            std::round(f[1].get<double>() + f[3].get<double>() / 2 - w.y)};
  }
  json tree(const Window& w) { return control_->ok({{"op", "tree"}, {"window", w.id}}); }
  std::string text_of(const Window& w) { return find(tree(w), "AXTextArea").value("value", ""); }

  std::uint64_t next_event() { return control_->ok({{"op", "events"}, {"since", 0}})["next"].get<std::uint64_t>(); }
  json events_since(std::uint64_t since) { return control_->ok({{"op", "events"}, {"since", since}})["events"]; }

  std::uint64_t observe(const json& target, json options = TREE) {
    options["target"] = target;
    auto a = test::ask(socket_, "observe", options);
    EXPECT_TRUE(a.contains("result")) << a.dump();
    return a["result"].value("epoch", 0ull);
  }

  test::Answer batch(const json& target, std::uint64_t epoch, json actions, const json& options = TREE,
                     json extra = json::object()) {
    extra["target"] = target;
    extra["epoch"] = epoch;
    extra["actions"] = std::move(actions);
    extra["observe"] = options;
    return test::ask_full(socket_, "run_actions", extra);
  }

  morvi_testing::TempDir dir_{"morvi-run-actions-socket"};
  std::string socket_;
  std::unique_ptr<test::ServerBinary> server_;
  std::unique_ptr<test::Control> control_;
  json before_;
};

TEST_F(RunActionsSocket, AClickAndTextReachBackgroundNotesOnItsProcessRoute) {
  const auto notes = window("Notes");
  const auto [x, y] = centre(notes, "AXTextArea");
  const auto since = next_event();
  auto a = batch(notes.target, observe(notes.target), json::array({click(x, y), type("from the agent")}));
  ASSERT_TRUE(a.header.contains("result")) << a.header.dump();
  const auto& r = a.header["result"];
  EXPECT_EQ(r["executed"], 2);
  EXPECT_EQ(r["error"], nullptr);
  ASSERT_TRUE(r["observation"].is_object());
  EXPECT_EQ(r["epoch"], r["observation"]["epoch"]);
  EXPECT_TRUE(r["observation"].contains("tree"));
  EXPECT_FALSE(r.contains("handled"));
  EXPECT_NE(text_of(notes).find("from the agent"), std::string::npos);

  const auto log = events_since(since);
  ASSERT_FALSE(log.empty());
  for (const auto& e : log) {
    EXPECT_NE(e["route"], "hid") << e.dump();
    if (e["route"] == "pid") {
      EXPECT_EQ(e["pid"], notes.pid) << e.dump();
    }
  }
}

TEST_F(RunActionsSocket, AStaleEpochOrALockedSessionSendsNothing) {
  const auto notes = window("Notes");
  const auto first = observe(notes.target);
  const auto second = observe(notes.target);
  const auto text = text_of(notes);
  const auto since = next_event();
  const json stale{{"code", "stale_epoch"},
                   {"context", fmt::format("Batch was decided from epoch {}; the target's latest observation is epoch {}",
                                           first, second)},
                   {"executed", 0}};
  // Asked twice: the refusal made no observation, so the latest epoch stays.
  for (int i = 0; i < 2; ++i) {
    auto a = batch(notes.target, first, json::array({type("x")}));
    EXPECT_EQ(a.header["error"], stale);
    EXPECT_EQ(a.header["bodies"], json::array());
  }
  control_->ok({{"op", "session"}, {"locked", true}});
  auto locked = batch(notes.target, second, json::array({type("x")}));
  control_->ok({{"op", "session"}, {"locked", false}});
  EXPECT_EQ(locked.header["error"],
            (json{{"code", "locked"}, {"context", "The console session is locked"}, {"executed", 0}}));
  EXPECT_EQ(events_since(since), json::array());
  EXPECT_EQ(text_of(notes), text);
}

}  // namespace
