// Several agents over the built server's socket on the default simulated desktop: each agent's
// cursor overlay stands directly above its window, a window that covers another agent's moves
// aside or the windows are tiled, and ending a session or a stop takes the overlays away. What the
// server drew is read over the control socket (the window stack and the overlay's layers), what it
// decided from its standard error; the person's pointer, front application and key window stay.
#include <gtest/gtest.h>

#include <chrono>
#include <optional>
#include <string>
#include <thread>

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

// Points are window-local, as a batch names them.
json move(double x, double y) { return {{"type", "move"}, {"x", x}, {"y", y}}; }
json click(double x, double y) { return {{"type", "click"}, {"x", x}, {"y", y}}; }
const json TREE{{"tree", "full"}};

// Every layer of a tree, depth first, masks included.
void layers_of(const json& layer, std::vector<json>& out) {
  if (!layer.is_object()) return;
  out.push_back(layer);
  for (const auto& s : layer.value("sublayers", json::array())) layers_of(s, out);
  if (layer.contains("mask")) layers_of(layer["mask"], out);
}

class Agents : public ::testing::Test {
 protected:
  static void SetUpTestSuite() { platform::world::install(platform::scene::default_world()); }
  static void TearDownTestSuite() { platform::world::reset(); }

  void SetUp() override {
    socket_ = (dir_.path() / "morvi.sock").string();
    const auto control_path = (dir_.path() / "control.sock").string();
    server_ = std::make_unique<test::ServerBinary>(socket_, control_path);
    ASSERT_TRUE(test::serving(socket_));
    control_ = std::make_unique<test::Control>(control_path);
    ASSERT_TRUE(control_->connected());
    before_ = control_->ok({{"op", "world"}});
  }
  void TearDown() override {
    if (!control_) return;
    const auto after = control_->ok({{"op", "world"}});
    EXPECT_EQ(after["pointer"], before_["pointer"]);
    EXPECT_EQ(after["front"], before_["front"]);
    EXPECT_EQ(after["key_window"], before_["key_window"]);
    EXPECT_EQ(after["held"], (json{{"buttons", json::array()}, {"keys", json::array()}}));
  }

  json windows() { return control_->ok({{"op", "world"}})["windows"]; }
  json window(const std::string& title) {
    for (const auto& w : windows())
      if (w["title"] == title) return w;
    ADD_FAILURE() << "no window " << title;
    return nullptr;
  }
  json target(const json& w) {
    const std::int32_t pid = w["pid"];
    return {{"pid", pid},
            {"processStartedAtMs", macos::windows::process_started_at_ms(pid).value_or(0)},
            {"windowId", w["window"]},
            {"bounds", {{"x", w["bounds"][0]}, {"y", w["bounds"][1]}, {"width", w["bounds"][2]}, {"height", w["bounds"][3]}}}};
  }
  json batch(const std::string& session, const json& w, json actions) {
    const auto t = target(w);
    auto o = test::ask(socket_, "observe", {{"target", t}, {"tree", "full"}});
    EXPECT_TRUE(o.contains("result")) << o.dump();
    return test::ask(socket_, "run_actions",
                     {{"session", session}, {"target", t}, {"epoch", o["result"].value("epoch", 0ull)},
                      {"actions", std::move(actions)}, {"observe", TREE}});
  }
  // The server's own windows in the stack, front to back.
  json overlays() {
    json out = json::array();
    for (const auto& w : windows())
      if (w["pid"] == server_->pid()) out.push_back(w);
    return out;
  }
  // Waits (within a real-time safety limit) until standard error holds the text.
  bool said(const std::string& text) {
    for (int i = 0; i < 500; ++i) {
      if (server_->stderr_so_far().find(text) != std::string::npos) return true;
      std::this_thread::sleep_for(10ms);
    }
    ADD_FAILURE() << "never said: " << text << "\n" << server_->stderr_so_far();
    return false;
  }
  template <typename Pred>
  bool eventually(Pred pred) {
    for (int i = 0; i < 500; ++i) {
      if (pred()) return true;
      std::this_thread::sleep_for(10ms);
    }
    return false;
  }
  std::vector<json> tree_of(const json& overlay) {
    const auto r = control_->ok({{"op", "layers"}, {"window", overlay["window"]}});
    std::vector<json> all;
    layers_of(r["root"], all);
    return all;
  }

  morvi_testing::TempDir dir_{"morvi-agents-socket"};
  std::string socket_;
  std::unique_ptr<test::ServerBinary> server_;
  std::unique_ptr<test::Control> control_;
  json before_;
};

TEST_F(Agents, OverlaysFollowTheirWindowsWhichMoveApartThenTile) {
  const auto styled = test::ask(socket_, "presence_style", {{"accent", {{"fill", "#336699"}, {"ink", "#FFEE00"}}}});
  EXPECT_EQ(styled["result"], (json{{"styled", true}}));

  // A on TextEdit: one overlay of the server's pid, at the normal level, covering the display,
  // directly above TextEdit's window; its pointer at the point, opaque.
  const auto text_edit = window("Untitled");
  auto a = batch("A", text_edit, json::array({move(320, 240)}));
  ASSERT_TRUE(a.contains("result")) << a.dump();
  ASSERT_TRUE(said(fmt::format("debug: cursor[A]: shown above window {}: overlay window ", text_edit["window"].get<int>())));
  EXPECT_TRUE(said(" at [480, 360]"));
  auto own = overlays();
  ASSERT_EQ(own.size(), 1u) << own.dump();
  EXPECT_EQ(own[0]["layer"], 0);
  EXPECT_EQ(own[0]["bounds"], (json{0, 0, 1440, 900}));
  const auto stack = windows();
  for (std::size_t i = 0; i + 1 < stack.size(); ++i) {
    if (stack[i]["window"] == own[0]["window"]) {
      EXPECT_EQ(stack[i + 1]["window"], text_edit["window"]);
    }
  }
  ASSERT_TRUE(eventually([&] {
    for (const auto& l : tree_of(own[0]))
      if (l["kind"] == "plain" && l.value("position", json()) == json{480, 900 - 360} && l.value("opacity", 0.0) == 1.0)
        return true;
    return false;
  }));
  // 1.2 s after the batch the label gives way to "Thinking" with its spinner.
  EXPECT_TRUE(eventually([&] {
    for (const auto& l : tree_of(own[0]))
      if (l["kind"] == "text" && l.value("string", "") == "Thinking") return true;
    return false;
  }));

  // B on Terminal, which covers A's window: moved to the nearest clear spot before it runs; its
  // point there lies under Safari's window, so its pointer hides and says so.
  const auto terminal = window("person — -zsh — 80×24");
  auto b = batch("B", terminal, json::array({move(100, 100)}));
  ASSERT_TRUE(b.contains("result")) << b.dump();
  EXPECT_TRUE(said(fmt::format("debug: arrange[B]: window {} overlapped", terminal["window"].get<int>())));
  EXPECT_TRUE(said("moved from [220, 300] to [808, 300]: ok; landed"));
  EXPECT_EQ(window("person — -zsh — 80×24")["bounds"], (json{808, 300, 570, 370}));
  const auto safari = window("Start Page");
  EXPECT_TRUE(said(fmt::format("debug: cursor[B]: hidden: the target window is not the topmost normal-level window there "
                               "(topmost normal-level window at the point: pid {} window {} layer 0",
                               safari["pid"].get<int>(), safari["window"].get<int>())));

  // C on A's window moves nothing; D on Finder's window tiles the three agents' windows, and its
  // click aimed at the old layout is refused.
  auto c = batch("C", window("Untitled"), json::array({move(400, 300)}));
  ASSERT_TRUE(c.contains("result")) << c.dump();
  EXPECT_EQ(window("Untitled")["bounds"], text_edit["bounds"]);
  auto d = batch("D", window("Downloads"), json::array({click(100, 100)}));
  ASSERT_TRUE(d.contains("error")) << d.dump();
  EXPECT_EQ(d["error"]["code"], "stale_target");
  EXPECT_NE(d["error"]["context"].get<std::string>().find("1 pointer action aimed"), std::string::npos) << d.dump();
  EXPECT_TRUE(said("tiled 3 windows 474 wide in [0, 24, 1440, 806]"));
  EXPECT_EQ(window("Untitled")["bounds"], (json{0, 24, 474, 806}));

  // The four batches left the person's pointer, front application and key window alone.
  const auto now = control_->ok({{"op", "world"}});
  EXPECT_EQ(now["pointer"], before_["pointer"]);
  EXPECT_EQ(now["front"], before_["front"]);
  EXPECT_EQ(now["key_window"], before_["key_window"]);

  // The person's click on TextEdit's window, under the overlays, reaches TextEdit.
  const std::uint64_t since = control_->ok({{"op", "events"}, {"since", 0}})["next"];
  control_->ok({{"op", "person"}, {"do", json::array({{{"click", {200, 400}}}})}});
  const auto log = control_->ok({{"op", "events"}, {"since", since}})["events"];
  ASSERT_FALSE(log.empty());
  for (const auto& e : log) EXPECT_EQ(e["pid"], text_edit["pid"]) << e.dump();
  before_ = control_->ok({{"op", "world"}});  // the person's pointer moved there

  // End of A: its overlay goes, the others stay; a stop takes every overlay away.
  const auto with_a = overlays().size();
  EXPECT_EQ(test::ask(socket_, "end", {{"sessions", {"A"}}})["result"].is_null(), false);
  EXPECT_TRUE(said("debug: cursor[A]: removed"));
  EXPECT_TRUE(eventually([&] { return overlays().size() == with_a - 1; }));
  EXPECT_TRUE(test::ask(socket_, "stop").contains("result"));
  EXPECT_TRUE(eventually([&] { return overlays().empty(); })) << overlays().dump();
}

}  // namespace
