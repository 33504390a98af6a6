// `observe` over the built server's socket on the default simulated desktop: screenshots of the
// screen and of each window, clips, the running stream read again, trees with their ids and
// diffs, epochs over all surfaces, the refusals, a locked session and a hung application. Every
// test ends by checking that the person's pointer, front application and key window (and the
// window order) are as they were.
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <map>
#include <set>
#include <string>
#include <thread>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "macos/ax/notifications.h"
#include "macos/ax/windows.h"
#include "platform/scene.h"
#include "platform/world.h"
#include "support/capture_support.h"
#include "support/ipc_server.h"
#include "support/server_binary.h"

namespace {

using json = nlohmann::json;
using namespace std::chrono_literals;
namespace level = platform::world::level;

class ObserveSocket : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    // The server runs the same built-in desktop: its process start times are read here alike.
    platform::world::install(platform::scene::default_world());
  }
  static void TearDownTestSuite() { platform::world::reset(); }

  void SetUp() override {
    start({});
  }
  void TearDown() override {
    if (!server_) return;
    const auto after = control_->ok({{"op", "world"}});
    EXPECT_EQ(after["pointer"], before_["pointer"]);
    EXPECT_EQ(after["front"], before_["front"]);
    EXPECT_EQ(after["key_window"], before_["key_window"]);
    EXPECT_EQ(order(after), order(before_)) << "window order";
  }

  // A server killed leaves its socket files behind, so each start takes fresh names.
  void start(std::vector<std::pair<std::string, std::string>> env) {
    control_.reset();
    server_.reset();
    ++starts_;
    socket_ = (dir_.path() / fmt::format("morvi-{}.sock", starts_)).string();
    control_path_ = (dir_.path() / fmt::format("control-{}.sock", starts_)).string();
    server_ = std::make_unique<test::ServerBinary>(socket_, control_path_, std::move(env));
    ASSERT_TRUE(test::serving(socket_));
    control_ = std::make_unique<test::Control>(control_path_);
    ASSERT_TRUE(control_->connected());
    before_ = control_->ok({{"op", "world"}});
  }

  static std::vector<json> order(const json& world) {
    std::vector<json> out;
    for (auto& w : world["windows"]) out.push_back(w["window"]);
    return out;
  }

  // The window of `world` with this title.
  json listed(const std::string& title) const {
    for (auto& w : before_["windows"])
      if (w["title"] == title) return w;
    ADD_FAILURE() << "no window " << title;
    return json::object();
  }

  static json bounds_of(const json& w) {
    return {{"x", w["bounds"][0]}, {"y", w["bounds"][1]}, {"width", w["bounds"][2]}, {"height", w["bounds"][3]}};
  }
  static json target_of(const json& w) {
    const auto pid = w["pid"].get<std::int32_t>();
    return {{"pid", pid},
            {"processStartedAtMs", macos::windows::process_started_at_ms(pid).value_or(0)},
            {"windowId", w["window"]},
            {"bounds", bounds_of(w)}};
  }
  json target(const std::string& title) const { return target_of(listed(title)); }

  test::Answer observe(const json& target, json options = json::object()) {
    options["target"] = target;
    return test::ask_full(socket_, "observe", options);
  }
  json result(const json& target, json options = json::object()) {
    auto a = observe(target, std::move(options));
    EXPECT_TRUE(a.header.contains("result")) << a.header.dump();
    return a.header.value("result", json());
  }
  static json shot_only(json extra = json::object()) {
    extra["tree"] = "none";
    extra["screenshot"] = true;
    return extra;
  }
  static void expect_error(const test::Answer& a, std::string_view code, std::string_view context) {
    EXPECT_EQ(a.header["error"]["code"], code) << a.header.dump();
    EXPECT_EQ(a.header["error"]["context"], context) << a.header.dump();
  }

  // What the person sees at a global point: the front-most on-screen window there (the server's
  // own left out), the desktop colour on desktop elements and where none is.
  std::array<std::uint8_t, 4> seen_at(double x, double y) const {
    for (auto& w : before_["windows"]) {
      if (!w["on_screen"].get<bool>() || w["pid"] == server_->pid()) continue;
      const auto& b = w["bounds"];
      const double bx = b[0], by = b[1], bw = b[2], bh = b[3];
      if (x < bx || x >= bx + bw || y < by || y >= by + bh) continue;
      if (w["layer"].get<std::int64_t>() <= level::DESKTOP_ICON) return test::DESKTOP;
      return test::pattern(w["window"].get<std::uint32_t>(), x - bx, y - by);
    }
    return test::DESKTOP;
  }

  static test::Decoded decoded(const test::Answer& a) {
    EXPECT_EQ(a.bodies.size(), 1u) << a.header.dump();
    EXPECT_EQ(a.header["bodies"], json::parse(R"([{"length": )" + std::to_string(a.bodies.empty() ? 0 : a.bodies[0].size()) +
                                              R"(, "role": "screenshot"}])"));
    auto d = a.bodies.empty() ? std::nullopt : test::decode_lossless(a.bodies[0]);
    EXPECT_TRUE(d) << "a RIFF/WEBP file with one VP8L chunk";
    return d.value_or(test::Decoded{});
  }

  morvi_testing::TempDir dir_;
  int starts_ = 0;
  std::string socket_;
  std::string control_path_;
  std::unique_ptr<test::ServerBinary> server_;
  std::unique_ptr<test::Control> control_;
  json before_;
};

const json SCREEN{{"kind", "screen"}};

TEST_F(ObserveSocket, ScreenAndWindowScreenshots) {
  auto screen = observe(SCREEN, shot_only());
  ASSERT_TRUE(screen.header.contains("result")) << screen.header.dump();
  const auto& r = screen.header["result"];
  EXPECT_EQ(r["screenshot"], json::parse(R"({"contentRect": {"x": 0, "y": 0, "width": 1440, "height": 900},
      "format": "webp", "height": 1800, "pointPixelScale": 2, "source": "display", "width": 2880})"));
  EXPECT_FALSE(r.contains("tree"));
  EXPECT_EQ(r["display"], json::parse(R"({"x": 0, "y": 0, "width": 1440, "height": 900})"));
  auto whole = decoded(screen);
  ASSERT_EQ(whole.width, 2880);
  int wrong = 0;
  for (int j = 0; j < whole.height; ++j)
    for (int i = 0; i < whole.width; ++i) wrong += whole.at(i, j) != seen_at((i + 0.5) / 2, (j + 0.5) / 2);
  EXPECT_EQ(wrong, 0) << "the composition, menu bar and Dock included";

  // Each normal window: its size at scale 2 and its bounds; TextEdit's in front from the display,
  // the others, each covered somewhere, alone.
  int windows = 0;
  for (auto& w : before_["windows"]) {
    if (w["layer"] != 0 || !w["on_screen"].get<bool>() || w["pid"] == server_->pid()) continue;
    const double width = w["bounds"][2], height = w["bounds"][3];
    if (width < 40 || height < 40) continue;
    ++windows;
    auto a = observe(target_of(w), shot_only());
    ASSERT_TRUE(a.header.contains("result")) << w.dump() << a.header.dump();
    const auto& s = a.header["result"]["screenshot"];
    EXPECT_EQ(s["width"], width * 2) << w.dump();
    EXPECT_EQ(s["height"], height * 2) << w.dump();
    EXPECT_EQ(s["contentRect"], bounds_of(w)) << w.dump();
    auto d = decoded(a);
    const auto n = w["window"].get<std::uint32_t>();
    if (w["title"] == "Untitled") {
      EXPECT_EQ(s["source"], "display");
      EXPECT_FALSE(s.contains("fallback"));
    } else {
      EXPECT_EQ(s["source"], "window") << w.dump();
      EXPECT_EQ(s["fallback"], "another window covers part of the window") << w.dump();
    }
    int off = 0;
    for (int j = 0; j < d.height; j += 7)
      for (int i = 0; i < d.width; i += 7) off += d.at(i, j) != test::pattern(n, (i + 0.5) / 2, (j + 0.5) / 2);
    EXPECT_EQ(off, 0) << "its own pattern everywhere: " << w.dump();
  }
  EXPECT_GE(windows, 6);

  // Observed again, unmoved: the same picture from the running stream, and no fall-back line.
  auto again = observe(SCREEN, shot_only());
  EXPECT_EQ(again.bodies, screen.bodies);
  EXPECT_EQ(server_->stderr_so_far().find("taking one screenshot instead"), std::string::npos)
      << server_->stderr_so_far();
}

TEST_F(ObserveSocket, Clips) {
  const auto textedit = target("Untitled");
  const auto n = listed("Untitled")["window"].get<std::uint32_t>();
  auto whole = decoded(observe(textedit, shot_only()));

  struct Case {
    json clip;
    int width, height;
    json content;
    int col, row;  // of the whole image, where the clip starts
  };
  const Case cases[] = {
      {{10.3, 7.25, 20, 10}, 41, 21, json::parse(R"({"x": 170, "y": 127, "width": 20.5, "height": 10.5})"), 20, 14},
      {{630, 470, 50, 50}, 20, 20, json::parse(R"({"x": 790, "y": 590, "width": 10, "height": 10})"), 1260, 940},
  };
  for (const auto& c : cases) {
    auto a = observe(textedit, shot_only({{"clip", c.clip}}));
    ASSERT_TRUE(a.header.contains("result")) << a.header.dump();
    const auto& s = a.header["result"]["screenshot"];
    EXPECT_EQ(s["width"], c.width) << c.clip;
    EXPECT_EQ(s["height"], c.height) << c.clip;
    EXPECT_EQ(s["contentRect"], c.content) << c.clip;
    auto d = decoded(a);
    int off = 0;
    for (int j = 0; j < d.height; ++j)
      for (int i = 0; i < d.width; ++i) off += d.at(i, j) != whole.at(c.col + i, c.row + j);
    EXPECT_EQ(off, 0) << c.clip;
  }
  EXPECT_EQ(whole.at(20, 14), test::pattern(n, 10.25, 7.25));

  // On the screen, a clip over the edge of TextEdit's window shows both windows as stacked.
  auto edge = observe(SCREEN, shot_only({{"clip", {150, 110, 30, 30}}}));
  auto e = decoded(edge);
  ASSERT_EQ(e.width, 60);
  int off = 0;
  for (int j = 0; j < e.height; ++j)
    for (int i = 0; i < e.width; ++i) off += e.at(i, j) != seen_at(150 + (i + 0.5) / 2, 110 + (j + 0.5) / 2);
  EXPECT_EQ(off, 0);
  EXPECT_NE(e.at(0, 0), e.at(59, 59)) << "two windows in the clip";

  expect_error(observe(textedit, shot_only({{"clip", {700, 0, 10, 10}}})), "bad_target",
               "Screenshot clip [700, 0, 10, 10] is outside the captured surface");
  expect_error(observe(textedit, shot_only({{"clip", {12.5, 480, 0.25, 3}}})), "bad_target",
               "Screenshot clip [12.5, 480, 0.25, 3] is outside the captured surface");
}

// The nodes come depth first: each node's parent is the nearest earlier node still open.
void expect_depth_first(const json& nodes) {
  std::vector<json> open;
  for (auto& n : nodes) {
    const auto& parent = n["parentId"];
    while (!open.empty() && !parent.is_null() && open.back() != parent) open.pop_back();
    if (parent.is_null()) {
      open.clear();
    } else {
      ASSERT_FALSE(open.empty()) << "node " << n["id"] << " comes after its parent's subtree";
    }
    open.push_back(n["id"]);
  }
}

std::set<std::uint64_t> ids(const json& tree) {
  std::set<std::uint64_t> out;
  for (auto& n : tree["nodes"]) out.insert(n["id"].get<std::uint64_t>());
  return out;
}

TEST_F(ObserveSocket, TreesIdsAndEpochs) {
  const auto textedit = target("Untitled");
  auto first = result(textedit);
  EXPECT_EQ(first["epoch"], 1);
  EXPECT_EQ(first["frontmost"], "TextEdit");
  const auto& nodes = first["tree"]["nodes"];
  ASSERT_GT(nodes.size(), 10u);
  expect_depth_first(nodes);
  EXPECT_EQ(nodes[0]["role"], "window");
  std::vector<json> roots;
  for (auto& n : nodes) {
    EXPECT_EQ(n.size(), 11u) << n.dump();
    if (n["parentId"].is_null()) roots.push_back(n["role"]);
  }
  EXPECT_EQ(roots, (std::vector<json>{"window", "menu_bar"}));
  // The menu bar's closed items have no children.
  std::map<std::uint64_t, std::string> role_of;
  for (auto& n : nodes) role_of[n["id"]] = n["role"];
  for (auto& n : nodes)
    if (!n["parentId"].is_null()) {
      EXPECT_NE(role_of[n["parentId"]], "menu_bar_item") << n.dump();
    }
  const auto first_ids = ids(first["tree"]);
  EXPECT_EQ(*first_ids.begin(), 0u);
  EXPECT_EQ(*first_ids.rbegin(), first_ids.size() - 1) << "numbered from 0";

  // Unchanged: the same ids, diffed against epoch 1 with nothing in it.
  auto second = result(textedit);
  EXPECT_EQ(second["epoch"], 2);
  EXPECT_EQ(second["tree"]["diff"], json::parse(R"({"base": 1, "added": [], "removed": [], "changed": []})"));
  EXPECT_EQ(second["tree"]["nodes"], nodes);

  // Another surface: ids never handed out before; epochs go on over all surfaces.
  auto safari = result(target("Start Page"));
  EXPECT_EQ(safari["epoch"], 3);
  EXPECT_GT(*ids(safari["tree"]).begin(), *first_ids.rbegin());
  EXPECT_TRUE(safari["tree"]["offscreen"].get<bool>());

  // A screenshot alone takes an epoch, and the next tree is diffed against it.
  EXPECT_EQ(result(textedit, shot_only())["epoch"], 4);
  auto after_shot = result(textedit);
  EXPECT_EQ(after_shot["epoch"], 5);
  EXPECT_EQ(after_shot["tree"]["diff"]["base"], 4);

  // A request whose x is off answers the live bounds with the same history.
  auto off = textedit;
  off["bounds"]["x"] = 150;
  auto moved = result(off);
  EXPECT_EQ(moved["target"], textedit);
  EXPECT_EQ(moved["epoch"], 6);
  EXPECT_EQ(moved["tree"]["diff"]["base"], 5);
  EXPECT_EQ(ids(moved["tree"]), first_ids);

  // The window moved by its application: same ids, the new position in the reply.
  control_->ok({{"op", "window"}, {"window", textedit["windowId"]}, {"bounds", {200, 130, 640, 480}}});
  auto shifted = result(textedit);
  EXPECT_EQ(shifted["target"]["bounds"], json::parse(R"({"x": 200, "y": 130, "width": 640, "height": 480})"));
  EXPECT_EQ(ids(shifted["tree"]), first_ids);
  control_->ok({{"op", "window"}, {"window", textedit["windowId"]}, {"bounds", {160, 120, 640, 480}}});

  // Refused observations take no epoch.
  auto wider = textedit;
  wider["bounds"]["width"] = 641;
  expect_error(observe(wider), "stale_target", "Target process identity or window bounds changed");
  auto reborn = textedit;
  reborn["processStartedAtMs"] = reborn["processStartedAtMs"].get<std::int64_t>() + 1000;
  expect_error(observe(reborn), "stale_target", "Target process identity or window bounds changed");
  expect_error(observe(target("Reading List")), "stale_target", "Target normal on-screen window no longer exists");
  auto unknown = textedit;
  unknown["windowId"] = 424242;
  expect_error(observe(unknown), "stale_target", "Target normal on-screen window no longer exists");
  for (auto& w : before_["windows"])
    if (w["layer"].get<std::int64_t>() <= level::DESKTOP_ICON) {
      expect_error(observe(target_of(w)), "stale_target", "Target normal on-screen window no longer exists");
    }

  // Node clips: the node's own bounds; an id of no tree is stale_ref.
  std::uint64_t wrap = 0;
  for (auto& n : nodes)
    if (n["label"] == "Wrap") wrap = n["id"];
  auto clip = observe(textedit, shot_only({{"clip", {{"node", wrap}}}}));
  ASSERT_TRUE(clip.header.contains("result")) << clip.header.dump();
  EXPECT_EQ(clip.header["result"]["screenshot"]["contentRect"],
            json::parse(R"({"x": 330, "y": 150, "width": 80, "height": 24})"));
  EXPECT_EQ(clip.header["result"]["epoch"], 8);
  expect_error(observe(textedit, shot_only({{"clip", {{"node", 987654}}}})), "stale_ref",
               "Screenshot clip names element 987654, which has no bounds in the current tree");
  EXPECT_EQ(result(SCREEN, shot_only())["epoch"], 9);
}

TEST_F(ObserveSocket, SafariScopesAndQueries) {
  const auto safari = target("Start Page");
  auto labels = [](const json& tree) {
    std::set<std::string> out;
    for (auto& n : tree["nodes"])
      if (n["label"].is_string()) out.insert(n["label"].get<std::string>());
    return out;
  };
  auto plain = result(safari);
  EXPECT_TRUE(plain["tree"]["offscreen"].get<bool>());
  EXPECT_FALSE(labels(plain["tree"]).contains("More 1"));
  auto whole = result(safari, {{"whole", true}});
  EXPECT_TRUE(labels(whole["tree"]).contains("More 1"));

  auto narrow = result(safari, {{"query", "Article 1"}, {"context", 0}});
  std::set<std::string> links;
  for (auto& n : narrow["tree"]["nodes"])
    if (n["role"] == "link") links.insert(n["label"].get<std::string>());
  // "Article 1" and "Article 10" to "Article 19" match; no other link does.
  EXPECT_EQ(links.size(), 11u);
  EXPECT_TRUE(links.contains("Article 1") && links.contains("Article 19"));
  expect_depth_first(narrow["tree"]["nodes"]);
  auto wider = result(safari, {{"query", "Article 1"}, {"context", 1}});
  EXPECT_GT(wider["tree"]["nodes"].size(), narrow["tree"]["nodes"].size());
  std::map<std::string, json> narrow_ids;
  for (auto& n : narrow["tree"]["nodes"])
    if (n["role"] == "link") narrow_ids[n["label"]] = n["id"];
  for (auto& n : wider["tree"]["nodes"])
    if (n["role"] == "link" && narrow_ids.contains(n["label"])) {
      EXPECT_EQ(n["id"], narrow_ids[n["label"]]);
    }
}

// An id an agent took from one observation names the same element in the next, whatever their
// scopes: a narrower observation keeps what it did not read, subtrees under its unread nodes
// included. (A diff still lists as added what the tree before it did not show.)
TEST_F(ObserveSocket, UnchangedElementsKeepTheirIdsAcrossScopes) {
  const auto safari = target("Start Page");
  const json whole_scope{{"whole", true}};
  std::map<std::uint64_t, json> by_id;
  // Every node is one of the first observation's, unchanged, under the id it had there.
  auto expect_known = [&](const json& tree) {
    int renamed = 0;
    for (auto& n : tree["nodes"]) {
      const auto it = by_id.find(n["id"].get<std::uint64_t>());
      renamed += it == by_id.end() || it->second != n;
    }
    EXPECT_EQ(renamed, 0) << "of " << tree["nodes"].size();
  };

  const auto first = result(safari, whole_scope);
  for (auto& n : first["tree"]["nodes"]) by_id[n["id"].get<std::uint64_t>()] = n;
  ASSERT_GT(by_id.size(), 300u);
  {
    SCOPED_TRACE("whole, default, whole");
    EXPECT_TRUE(result(safari)["tree"]["offscreen"].get<bool>());
    const auto again = result(safari, whole_scope);
    expect_known(again["tree"]);
    EXPECT_EQ(again["tree"]["nodes"].size(), by_id.size());
  }
  {
    SCOPED_TRACE("whole, query with context 0, then 1");
    (void)result(safari, whole_scope);
    expect_known(result(safari, {{"query", "More 5"}, {"context", 0}})["tree"]);
    expect_known(result(safari, {{"query", "More 5"}, {"context", 1}})["tree"]);
    expect_known(result(safari, whole_scope)["tree"]);
  }
}

TEST_F(ObserveSocket, TheScreen) {
  auto screen = result(SCREEN);
  EXPECT_EQ(screen["display"], json::parse(R"({"x": 0, "y": 0, "width": 1440, "height": 900})"));
  const auto& tree = screen["tree"];
  EXPECT_TRUE(tree.value("capped", false));
  std::vector<std::string> roots;
  std::map<std::uint64_t, int> depth;
  std::map<std::uint64_t, std::uint64_t> root_of, children;
  std::map<std::uint64_t, int> per_root;
  for (auto& n : tree["nodes"]) {
    const auto id = n["id"].get<std::uint64_t>();
    if (n["parentId"].is_null()) {
      roots.push_back(n["role"]);
      depth[id] = 0;
      root_of[id] = id;
    } else {
      const auto p = n["parentId"].get<std::uint64_t>();
      depth[id] = depth[p] + 1;
      root_of[id] = root_of[p];
      ++children[p];
    }
    ++per_root[root_of[id]];
    EXPECT_LE(depth[id], 3) << n.dump();
  }
  ASSERT_GE(roots.size(), 4u);
  EXPECT_EQ(roots.front(), "menu_bar");
  EXPECT_EQ(roots[1], "dock");
  EXPECT_EQ(roots.back(), "desktop");
  for (std::size_t i = 2; i + 1 < roots.size(); ++i) EXPECT_EQ(roots[i], "window");
  // Window and desktop roots: at most 60 nodes, 20 children a node.
  std::map<std::uint64_t, std::string> root_role;
  for (auto& n : tree["nodes"])
    if (n["parentId"].is_null()) root_role[n["id"]] = n["role"];
  for (auto& [root, count] : per_root) {
    if (root_role[root] != "window" && root_role[root] != "desktop") continue;
    EXPECT_LE(count, 60) << root;
  }
  for (auto& [id, count] : children) {
    const auto& role = root_role[root_of[id]];
    if (role == "window" || role == "desktop") {
      EXPECT_LE(count, 20u) << id;
    }
  }
  expect_depth_first(tree["nodes"]);
}

TEST_F(ObserveSocket, LockedSessionAndBadParams) {
  control_->ok({{"op", "session"}, {"locked", true}});
  expect_error(observe(SCREEN), "locked", "The console session is locked");
  expect_error(observe(target("Untitled"), shot_only()), "locked", "The console session is locked");
  // Params are read before the session is asked about.
  for (const json& params : {json{{"tree", "none"}}, json{{"whole", 3}}, json{{"clip", {0, 0, 10, 10}}}}) {
    auto refused = observe(SCREEN, params);
    EXPECT_EQ(refused.header["error"]["code"], "bad_params") << params << " -> " << refused.header.dump();
  }
  control_->ok({{"op", "session"}, {"locked", false}});
  EXPECT_EQ(result(SCREEN, shot_only())["epoch"], 1) << "no epoch was taken while locked";
}

TEST_F(ObserveSocket, AHungApplicationTimesOutThenRecovers) {
  start({{"MORVI_MACOS_DEBUG", "1"}});
  const auto textedit = target("Untitled");
  EXPECT_EQ(result(textedit)["epoch"], 1);
  control_->ok({{"op", "app"}, {"bundle_id", "com.apple.TextEdit"}, {"accessibility", "hung"}});
  auto hung = observe(textedit);
  EXPECT_EQ(hung.header["error"]["code"], "timeout") << hung.header.dump();
  control_->ok({{"op", "app"}, {"bundle_id", "com.apple.TextEdit"}, {"accessibility", "normal"}});
  auto back = result(textedit);
  EXPECT_EQ(back["epoch"], 2);

  const auto err = server_->stderr_so_far();
  EXPECT_NE(err.find("ms observe: start target Window(Target { pid: "), std::string::npos) << err;
  EXPECT_NE(err.find(" tree Diff screenshot false\n"), std::string::npos) << err;
  EXPECT_NE(err.find(" nodes\n"), std::string::npos) << err;
  EXPECT_NE(err.find("screenshot 0 ms failed: Timeout: "), std::string::npos) << err;
}

// The person's own input reaches an agent three ways: the tree shows it, the next diff names the
// node, and a wait running meanwhile hears it at once.
TEST_F(ObserveSocket, ThePersonsInputShowsInTreeDiffAndWaitChange) {
  const auto textedit = target("Untitled");
  const auto pid = textedit["pid"].get<int>();
  auto labelled = [](const json& tree, const json& key, const json& want) {
    for (auto& n : tree["nodes"])
      if (n[key.get<std::string>()] == want) return n;
    ADD_FAILURE() << "no node with " << key << " " << want;
    return json::object();
  };
  auto changed_ids = [](const json& diff) {
    std::set<std::uint64_t> out;
    for (auto& c : diff["changed"]) out.insert(c.is_object() ? c["id"].get<std::uint64_t>() : c.get<std::uint64_t>());
    return out;
  };
  auto first = result(textedit);
  const auto area = labelled(first["tree"], "rawRole", "AXTextArea");
  const auto wrap = labelled(first["tree"], "label", "Wrap");

  // The person acts until a wait running beside it answers (the first acts may come before its
  // registrations); returns how often they acted.
  auto act_while_waiting = [&](const json& step) {
    std::atomic<bool> answered{false};
    json reply;
    std::thread waiter([&] {
      reply = test::ask(socket_, "wait_change", {{"pid", pid}, {"ms", 5000}});
      answered = true;
    });
    int acts = 0;
    for (; acts < 40 && !answered; ++acts) {
      control_->ok({{"op", "person"}, {"do", {step}}});
      std::this_thread::sleep_for(100ms);
    }
    waiter.join();
    EXPECT_TRUE(reply.contains("result")) << reply.dump();
    const auto name = reply["result"]["changed"];
    EXPECT_TRUE(name.is_string() && std::ranges::find(macos::ax::CHANGE_NOTIFICATIONS, name.get<std::string>()) !=
                                        std::end(macos::ax::CHANGE_NOTIFICATIONS))
        << reply.dump();
    EXPECT_LT(reply["result"]["waitedMs"].get<std::int64_t>(), 5000) << reply.dump();
    return acts;
  };

  const int typed = act_while_waiting({{"type", "q"}});
  auto second = result(textedit);
  const auto area_now = labelled(second["tree"], "id", area["id"]);
  EXPECT_NE(area_now["value"].get<std::string>().find(std::string(typed, 'q')), std::string::npos) << area_now.dump();
  EXPECT_EQ(second["tree"]["diff"]["base"], first["epoch"]);
  EXPECT_TRUE(changed_ids(second["tree"]["diff"]).contains(area["id"].get<std::uint64_t>()))
      << second["tree"]["diff"].dump();

  // Node bounds are in the window's points.
  const auto& b = wrap["pointBounds"];
  const double x = textedit["bounds"]["x"].get<double>() + b["x"].get<double>() + b["width"].get<double>() / 2;
  const double y = textedit["bounds"]["y"].get<double>() + b["y"].get<double>() + b["height"].get<double>() / 2;
  const int clicks = act_while_waiting({{"click", {x, y}}});
  // The person's own clicks move their pointer; the observation after them must leave it there.
  before_ = control_->ok({{"op", "world"}});
  auto third = result(textedit);
  const auto wrap_now = labelled(third["tree"], "id", wrap["id"]);
  if (clicks % 2 == 1) {
    EXPECT_NE(wrap_now["value"], wrap["value"]) << wrap_now.dump();
    EXPECT_TRUE(changed_ids(third["tree"]["diff"]).contains(wrap["id"].get<std::uint64_t>()))
        << third["tree"]["diff"].dump();
  } else {
    EXPECT_EQ(wrap_now["value"], wrap["value"]) << wrap_now.dump();
  }
}

}  // namespace
