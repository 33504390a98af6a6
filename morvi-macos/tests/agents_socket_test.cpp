// Several agents over the built server's socket on the default simulated desktop: each agent's
// cursor overlay stands directly above its window and draws its pointer, label and outline in the
// chosen palette, a window that covers another agent's moves aside or the windows are tiled, and
// ending a session or a stop takes the overlays away. What the server drew is read over the
// control socket (the window stack and the overlay's layers), what it decided from its standard
// error; after every batch the person's pointer, front application and key window are as they were.
#include <gtest/gtest.h>

#include <algorithm>
#include <array>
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
#include "support/capture_support.h"
#include "support/server_binary.h"
#include "temp_dir.h"

namespace {

using json = nlohmann::json;
using namespace std::chrono_literals;
using Rgb = std::array<double, 3>;

// Points are window-local, as a batch names them.
json move(double x, double y) { return {{"type", "move"}, {"x", x}, {"y", y}}; }
json click(double x, double y) { return {{"type", "click"}, {"x", x}, {"y", y}}; }
json labelled(json action, const std::string& label) {
  action["label"] = label;
  return action;
}
json wait(int ms) { return {{"type", "wait"}, {"ms", ms}}; }
const json TREE{{"tree", "full"}};
const json SCREEN{{"kind", "screen"}};

// The colours a palette puts into the overlay's gradients.
struct Palette {
  Rgb top, bottom, rim_start, rim_end;
};
Rgb mix(const Rgb& f, double a, double b = 0) { return {b + a * f[0], b + a * f[1], b + a * f[2]}; }
const Rgb FILL{0x33 / 255.0, 0x66 / 255.0, 0x99 / 255.0};
const Rgb INK{1, 0xEE / 255.0, 0};
const Palette ACCENT_LIGHT{mix(FILL, 0.88, 0.12), mix(FILL, 0.9), FILL, mix(FILL, 0.82)};
const Palette DEFAULT_LIGHT{{0.431, 0.545, 1.0}, {0.2, 0.322, 0.871}, {0.231, 0.365, 0.91}, {0.416, 0.31, 0.878}};

bool near(const json& colour, const Rgb& want, double alpha = 1) {
  if (!colour.is_array() || colour.size() != 4) return false;
  for (int i = 0; i < 3; ++i)
    if (std::abs(colour[i].get<double>() - want[i]) > 1e-6) return false;
  return std::abs(colour[3].get<double>() - alpha) < 1e-6;
}
bool gradient_is(const json& layer, const Rgb& first, const Rgb& second) {
  const auto colours = layer.value("colors", json::array());
  return layer["kind"] == "gradient" && colours.size() == 2 && near(colours[0], first) && near(colours[1], second);
}
double clamp01(double v) { return std::clamp(v, 0.0, 1.0); }

// The parts of an overlay's layer tree that the tests read, by their place in the tree: the root
// holds the edge highlight, the label pill and the pointer, in that order.
struct Drawn {
  json root;
  const json& edge() const { return root["sublayers"][0]; }
  const json& pill() const { return root["sublayers"][1]; }
  const json& pointer() const { return root["sublayers"][2]; }
  const json& pill_body() const { return pill()["sublayers"][3]; }
  // The label slot that is fully faded in, none while a change is under way.
  std::optional<json> label() const {
    for (std::size_t i = 3; i < pill_body()["sublayers"].size(); ++i) {
      const auto& slot = pill_body()["sublayers"][i];
      if (slot.value("opacity", 0.0) == 1.0) return slot;
    }
    return std::nullopt;
  }
  // Text of the shown label's text parts, in order, with their alpha.
  std::vector<std::pair<std::string, double>> texts() const {
    std::vector<std::pair<std::string, double>> out;
    const auto slot = label();
    if (slot)
      for (const auto& part : (*slot)["sublayers"])
        if (part["kind"] == "text") out.emplace_back(part.value("string", ""), part["foregroundColor"][3].get<double>());
    return out;
  }
  // The shown label's spinner: a plain layer of nine dots.
  std::optional<json> spinner() const {
    const auto slot = label();
    if (slot)
      for (const auto& part : (*slot)["sublayers"])
        if (part["kind"] == "plain" && part["sublayers"].size() == 9) return part;
    return std::nullopt;
  }
  bool painted(const Palette& p) const {
    const auto& body = pointer()["sublayers"][2];
    Rgb first, second;
    for (int i = 0; i < 3; ++i) {
      first[i] = clamp01(p.top[i] - (p.bottom[i] - p.top[i]) / 17.87);
      second[i] = clamp01(p.top[i] + (p.bottom[i] - p.top[i]) * 18.87 / 17.87);
    }
    return gradient_is(body, first, second) && gradient_is(pill_body()["sublayers"][0], p.top, p.bottom) &&
           gradient_is(edge()["sublayers"][1], p.rim_start, p.rim_end);
  }
};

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
    person_untouched("at the end");
  }

  // The promise of every batch: the person's pointer, front application and key window as they
  // were, and nothing held.
  void person_untouched(const std::string& when) {
    const auto now = control_->ok({{"op", "world"}});
    EXPECT_EQ(now["pointer"], before_["pointer"]) << when;
    EXPECT_EQ(now["front"], before_["front"]) << when;
    EXPECT_EQ(now["key_window"], before_["key_window"]) << when;
    EXPECT_EQ(now["held"], (json{{"buttons", json::array()}, {"keys", json::array()}})) << when;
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
  // One batch of the session on the window; `check` false leaves the person's check to the
  // caller (a batch run on another thread must not share the control connection).
  json batch(const std::string& session, const json& w, json actions, bool check = true) {
    const auto t = target(w);
    auto o = test::ask(socket_, "observe", {{"target", t}, {"tree", "full"}});
    EXPECT_TRUE(o.contains("result")) << o.dump();
    auto reply = test::ask(socket_, "run_actions",
                           {{"session", session}, {"target", t}, {"epoch", o["result"].value("epoch", 0ull)},
                            {"actions", std::move(actions)}, {"observe", TREE}});
    if (check) person_untouched("after the batch of " + session);
    return reply;
  }
  // The server's own windows in the stack, front to back.
  json overlays() {
    json out = json::array();
    for (const auto& w : windows())
      if (w["pid"] == server_->pid()) out.push_back(w);
    return out;
  }
  std::vector<std::uint32_t> overlay_numbers() {
    std::vector<std::uint32_t> out;
    for (const auto& w : overlays()) out.push_back(w["window"]);
    std::sort(out.begin(), out.end());
    return out;
  }
  // Waits (within a real-time safety limit) until standard error holds the text.
  bool said(const std::string& text) {
    for (int i = 0; i < 1000; ++i) {
      if (server_->stderr_so_far().find(text) != std::string::npos) return true;
      std::this_thread::sleep_for(10ms);
    }
    ADD_FAILURE() << "never said: " << text << "\n" << server_->stderr_so_far();
    return false;
  }
  // The overlay window of a session, from its first "shown above window" line.
  std::uint32_t overlay_of(const std::string& session) {
    const std::string key = fmt::format("debug: cursor[{}]: shown above window ", session);
    if (!said(key)) return 0;
    const auto& err = server_->stderr_so_far();
    const auto at = err.find("overlay window ", err.find(key));
    return static_cast<std::uint32_t>(std::stoul(err.substr(at + 15)));
  }
  template <typename Pred>
  bool eventually(Pred pred) {
    for (int i = 0; i < 1000; ++i) {
      if (pred()) return true;
      std::this_thread::sleep_for(10ms);
    }
    return false;
  }
  Drawn drawn(std::uint32_t overlay) { return {control_->ok({{"op", "layers"}, {"window", overlay}})["root"]}; }
  // The windows directly in front of `w` in the stack, nearest first.
  std::vector<std::uint32_t> above(const json& w) {
    std::vector<std::uint32_t> out;
    for (const auto& x : windows()) {
      if (x["window"] == w["window"]) break;
      out.insert(out.begin(), x["window"].get<std::uint32_t>());
    }
    return out;
  }
  // A screenshot of the display; capture may time out under load or still be busy with the
  // batch's own observation, so it is asked again then.
  test::Answer screenshot() {
    test::Answer a;
    for (int i = 0; i < 5; ++i) {
      a = test::ask_full(socket_, "observe", {{"target", SCREEN}, {"tree", "none"}, {"screenshot", true}});
      const auto code = a.header.value("error", json::object()).value("code", "");
      if (code != "timeout" && code != "busy") break;
      std::this_thread::sleep_for(100ms);
    }
    return a;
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

  // A on TextEdit, while its batch still runs: one overlay of the server's pid at the normal
  // level, covering the display, directly above TextEdit's window.
  const auto text_edit = window("Untitled");
  const int te = text_edit["window"];
  auto running = std::async(std::launch::async, [&] {
    return batch("A", text_edit,
                 json::array({labelled(move(320, 240), "Pointing at Hello"), labelled(wait(5000), "Pointing at Hello")}),
                 false);
  });
  const auto a_overlay = overlay_of("A");
  EXPECT_TRUE(said(fmt::format("debug: cursor[A]: shown above window {}: overlay window {} visible ", te, a_overlay)));
  EXPECT_TRUE(said(" at [480, 360]\n"));
  auto own = overlays();
  ASSERT_EQ(own.size(), 1u) << own.dump();
  EXPECT_EQ(own[0]["window"], a_overlay);
  EXPECT_EQ(own[0]["layer"], 0);
  EXPECT_EQ(own[0]["bounds"], (json{0, 0, 1440, 900}));
  EXPECT_EQ(above(text_edit).at(0), a_overlay);

  // Its layers: edge highlight, pill, pointer; the pointer at the point in the overlay's own
  // coordinates (y up from the display's bottom), opaque; the accent's colours; the step's label
  // with a dim first word and a bright rest in the ink colour.
  ASSERT_TRUE(eventually([&] {
    const auto d = drawn(a_overlay);
    return d.pointer().value("position", json()) == json{480, 900 - 360} && d.pointer().value("opacity", 0.0) == 1.0 &&
           d.texts().size() == 2;
  })) << drawn(a_overlay).root.dump();
  {
    const auto d = drawn(a_overlay);
    ASSERT_EQ(d.root["sublayers"].size(), 3u);
    EXPECT_EQ(d.edge()["kind"], "plain");
    EXPECT_EQ(d.edge()["sublayers"].size(), 2u);
    EXPECT_EQ(d.pill()["sublayers"].size(), 4u);
    EXPECT_EQ(d.pointer()["sublayers"].size(), 4u);
    EXPECT_TRUE(d.painted(ACCENT_LIGHT)) << d.root.dump();
    EXPECT_EQ(d.texts(), (std::vector<std::pair<std::string, double>>{{"Pointing", 0.8}, {"at Hello", 1.0}}));
    const auto shown = d.label();
    ASSERT_TRUE(shown);
    for (const auto& part : (*shown)["sublayers"])
      EXPECT_TRUE(near(part["foregroundColor"], INK, part["foregroundColor"][3].get<double>())) << part.dump();
  }
  // The pill fades in with the pointer; the outline is full while a label shows.
  EXPECT_TRUE(eventually([&] {
    const auto d = drawn(a_overlay);
    return d.pill()["opacity"] == 1.0 && d.edge()["opacity"] == 1.0;
  })) << drawn(a_overlay).root.dump();
  auto a = running.get();
  ASSERT_TRUE(a.contains("result")) << a.dump();
  person_untouched("after the batch of A");

  // The overlay is not captured: the display shows the windows' own pattern under it, around the
  // pointer included.
  {
    auto shot = screenshot();
    ASSERT_EQ(shot.bodies.size(), 1u) << shot.header.dump();
    const auto pic = test::decode_lossless(shot.bodies[0]);
    ASSERT_TRUE(pic);
    ASSERT_EQ(pic->width, 2880);
    for (int j = 700; j < 760; j += 3)
      for (int i = 940; i < 1000; i += 3)
        ASSERT_EQ(pic->at(i, j), test::pattern(te, (i + 0.5) / 2 - 160, (j + 0.5) / 2 - 120)) << i << ", " << j;
  }

  // 1.2 s after the batch the label gives way to "Thinking" with the nine-dot spinner, and the
  // outline settles at 0.55.
  EXPECT_TRUE(eventually([&] {
    const auto d = drawn(a_overlay);
    return d.texts() == std::vector<std::pair<std::string, double>>{{"Thinking", 1.0}} && d.spinner() &&
           std::abs(d.edge().value("opacity", 0.0) - 0.55) < 1e-9;
  })) << drawn(a_overlay).root.dump();

  // B on Terminal, which covers A's window: moved to the nearest clear spot before it runs; its
  // point there lies under Safari's window, so its pointer hides and says so.
  const auto terminal = window("person — -zsh — 80×24");
  const int tm = terminal["window"];
  auto b = batch("B", terminal, json::array({move(100, 100)}));
  ASSERT_TRUE(b.contains("result")) << b.dump();
  EXPECT_TRUE(said(fmt::format("debug: arrange[B]: window {} overlapped ", tm)));
  EXPECT_TRUE(said("% of another agent's window; moved from [220, 300] to [808, 300]: ok; landed "));
  EXPECT_EQ(window("person — -zsh — 80×24")["bounds"], (json{808, 300, 570, 370}));
  const auto safari = window("Start Page");
  EXPECT_TRUE(said(fmt::format("debug: cursor[B]: hidden: the target window is not the topmost normal-level window there "
                               "(topmost normal-level window at the point: pid {} window {} layer 0",
                               safari["pid"].get<int>(), safari["window"].get<int>())));
  EXPECT_TRUE(said(" at [908, 400]\n"));

  // C on A's window moves nothing, and both overlays stand directly above it.
  auto c = batch("C", window("Untitled"), json::array({move(400, 300)}));
  ASSERT_TRUE(c.contains("result")) << c.dump();
  EXPECT_EQ(window("Untitled")["bounds"], text_edit["bounds"]);
  EXPECT_EQ(server_->stderr_so_far().find("debug: arrange[C]"), std::string::npos) << server_->stderr_so_far();
  const auto c_overlay = overlay_of("C");
  EXPECT_TRUE(eventually([&] {
    auto front = above(window("Untitled"));
    front.resize(std::min<std::size_t>(front.size(), 2));
    std::sort(front.begin(), front.end());
    return front == std::vector{std::min(a_overlay, c_overlay), std::max(a_overlay, c_overlay)};
  })) << windows().dump();

  // D on Finder's window tiles the three agents' windows; its click, aimed at the old layout,
  // is refused.
  auto d = batch("D", window("Downloads"), json::array({click(100, 100)}));
  ASSERT_TRUE(d.contains("error")) << d.dump();
  EXPECT_EQ(d["error"]["code"], "stale_target");
  EXPECT_NE(d["error"]["context"].get<std::string>().find(
                "The window was resized to sit beside another agent's window before this batch, so its 1 pointer "
                "action aimed at the old layout and nothing was sent; read the window again and aim at the new layout"),
            std::string::npos)
      << d.dump();
  EXPECT_TRUE(said("tiled 3 windows 474 wide in [0, 24, 1440, 806]"));
  std::vector<json> tiles;
  for (const auto& title : {"Untitled", "person — -zsh — 80×24", "Downloads"}) tiles.push_back(window(title)["bounds"]);
  std::sort(tiles.begin(), tiles.end(), [](const json& l, const json& r) { return l[0] < r[0]; });
  EXPECT_EQ(tiles, (std::vector<json>{{0, 24, 474, 806}, {482, 24, 474, 806}, {964, 24, 474, 806}}));
  // The size this server gave TextEdit's window is not a stale target.
  const auto seen = test::ask(socket_, "observe", {{"target", target(text_edit)}, {"tree", "full"}});
  EXPECT_TRUE(seen.contains("result")) << seen.dump();

  // The person's click on TextEdit's window, under the overlays, reaches TextEdit.
  const std::uint64_t since = control_->ok({{"op", "events"}, {"since", 0}})["next"];
  control_->ok({{"op", "person"}, {"do", json::array({{{"click", {200, 400}}}})}});
  const auto log = control_->ok({{"op", "events"}, {"since", since}})["events"];
  ASSERT_FALSE(log.empty());
  for (const auto& e : log) EXPECT_EQ(e["pid"], text_edit["pid"]) << e.dump();
  before_ = control_->ok({{"op", "world"}});  // the person's pointer moved there

  // End of A: its overlay goes, the others stay; an empty style gives them the default palette;
  // a stop takes every overlay away. D's batch was refused before it ran, so D has none.
  auto others = overlay_numbers();
  ASSERT_EQ(others.size(), 3u) << overlays().dump();
  EXPECT_EQ(std::erase(others, a_overlay), 1u);
  EXPECT_EQ(std::count(others.begin(), others.end(), c_overlay), 1);
  EXPECT_TRUE(test::ask(socket_, "end", {{"sessions", {"A"}}}).contains("result"));
  EXPECT_TRUE(said("debug: cursor[A]: removed\n"));
  EXPECT_TRUE(eventually([&] { return overlay_numbers() == others; })) << overlays().dump();
  EXPECT_EQ(test::ask(socket_, "presence_style", json::object())["result"], (json{{"styled", true}}));
  for (const auto n : others) EXPECT_TRUE(eventually([&] { return drawn(n).painted(DEFAULT_LIGHT); })) << n;
  EXPECT_TRUE(test::ask(socket_, "stop").contains("result"));
  EXPECT_TRUE(eventually([&] { return overlays().empty(); })) << overlays().dump();
  for (const char* s : {"B", "C"}) EXPECT_TRUE(said(fmt::format("debug: cursor[{}]: removed\n", s)));
}

// The person's display settings as the overlay shows them: dark appearance turns the shadows
// black and deepens them; reduce motion stills the spinner's dots and lets the spinner breathe.
TEST_F(Agents, DarkAppearanceAndReducedMotionShowInTheOverlay) {
  auto a = batch("A", window("Untitled"), json::array({move(320, 240)}));
  ASSERT_TRUE(a.contains("result")) << a.dump();
  const auto overlay = overlay_of("A");
  const auto soft = [&] { return drawn(overlay).pointer()["sublayers"][0]; };
  const auto tight = [&] { return drawn(overlay).pointer()["sublayers"][1]; };
  EXPECT_TRUE(eventually([&] { return drawn(overlay).painted(DEFAULT_LIGHT); }));
  EXPECT_TRUE(near(soft()["shadowColor"], {0.063, 0.102, 0.314})) << soft().dump();
  EXPECT_NEAR(soft()["shadowOpacity"].get<double>(), 0.14, 1e-6);

  control_->ok({{"op", "settings"}, {"appearance", "dark"}});
  EXPECT_TRUE(eventually([&] {
    const auto s = soft(), t = tight();
    return near(s["shadowColor"], {0, 0, 0}) && std::abs(s["shadowOpacity"].get<double>() - 0.3) < 1e-6 &&
           near(t["shadowColor"], {0, 0, 0}) && std::abs(t["shadowOpacity"].get<double>() - 0.6) < 1e-6;
  })) << drawn(overlay).root.dump();
  EXPECT_TRUE(drawn(overlay).painted({{0.49, 0.592, 1.0}, {0.231, 0.361, 0.941}, {0.271, 0.416, 0.965}, {0.541, 0.451, 1.0}}));
  // Without reduce motion the spinner itself stays opaque while its bright spot runs round.
  ASSERT_TRUE(eventually([&] { return drawn(overlay).spinner().has_value(); })) << drawn(overlay).root.dump();
  EXPECT_EQ(drawn(overlay).spinner()->value("opacity", 0.0), 1.0);

  // With reduce motion the dots stand still, dot 0 brightest, and the spinner pulses between 0.55
  // and 1 instead.
  control_->ok({{"op", "settings"}, {"reduce_motion", true}});
  const std::vector<double> still{1.0, 0.25, 0.25, 0.25, 0.25, 0.25, 0.45, 0.7, 0.25};
  const auto dots = [&] {
    std::vector<double> out;
    const auto s = drawn(overlay).spinner();
    if (s)
      for (const auto& dot : (*s)["sublayers"]) out.push_back(dot.value("opacity", -1.0));
    return out;
  };
  ASSERT_TRUE(eventually([&] {
    const auto s = drawn(overlay).spinner();
    return dots() == still && s && s->value("opacity", 1.0) < 1.0;
  })) << drawn(overlay).root.dump();
  for (int i = 0; i < 5; ++i) {
    std::this_thread::sleep_for(130ms);
    EXPECT_EQ(dots(), still);
    const double breath = drawn(overlay).spinner()->value("opacity", 0.0);
    EXPECT_GE(breath, 0.55 - 1e-9);
    EXPECT_LE(breath, 1.0 + 1e-9);
  }
  control_->ok({{"op", "settings"}, {"appearance", "light"}, {"reduce_motion", false}});
  EXPECT_TRUE(eventually([&] { return near(soft()["shadowColor"], {0.063, 0.102, 0.314}); })) << soft().dump();
}

// A window whose application refuses frame writes stays where it is: the move reports the error,
// and the batch runs against the window where it stands. A session name with control characters
// goes into the lines escaped, so it cannot forge a line of its own.
TEST_F(Agents, ARefusedFrameWriteLeavesTheWindowWhereItIs) {
  auto a = batch("A", window("Untitled"), json::array({move(320, 240)}));
  ASSERT_TRUE(a.contains("result")) << a.dump();
  const auto terminal = window("person — -zsh — 80×24");
  control_->ok({{"op", "window"}, {"window", terminal["window"]}, {"write_error", -25200}});
  auto b = batch("B\ndebug: x", terminal, json::array({move(100, 100)}));
  ASSERT_TRUE(b.contains("result")) << b.dump();
  EXPECT_TRUE(said(fmt::format("debug: arrange[B\\ndebug: x]: window {} overlapped ", terminal["window"].get<int>())));
  EXPECT_TRUE(said("% of another agent's window; moved from [220, 300] to [808, 300]: AccessibilityFailed: "));
  EXPECT_EQ(window("person — -zsh — 80×24")["bounds"], terminal["bounds"]);
  EXPECT_TRUE(said("debug: cursor[B\\ndebug: x]: hidden: the target window is not the topmost normal-level window there"));
  EXPECT_EQ(server_->stderr_so_far().find("\ndebug: x"), std::string::npos) << server_->stderr_so_far();
}

}  // namespace
