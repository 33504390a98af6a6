// The agent cursor's overlays on the default simulated desktop, stepped frame by frame on the
// manual clock: routing and coalescing of commands, presses, labels, appearance, tracking across
// displays, and the layer tree the person would see.
#include <gtest/gtest.h>

#include <chrono>
#include <nlohmann/json.hpp>
#include <string>

#include "macos/input/records.h"
#include "macos/presence/cursor.h"
#include "macos/presence/cursor_overlay.h"
#include "macos/trace.h"
#include "model/target.h"
#include "platform/clock.h"
#include "platform/layers.h"
#include "platform/own_windows.h"
#include "platform/process.h"
#include "platform/screens.h"
#include "platform/sim_control.h"
#include "platform/world.h"

namespace {

using namespace std::chrono_literals;
using macos::cursor::Anchor;
using macos::cursor::Message;
using macos::cursor::Overlay;
using macos::cursor::Overlays;
using macos::cursor::PointerState;
namespace world = platform::world;
namespace ly = platform::layers;
using nlohmann::json;

constexpr std::uint32_t TEXTEDIT = 1002;  // [160, 120, 640, 480], in front
constexpr std::uint32_t SAFARI = 1003;    // [80, 60, 1100, 720], behind it

class CursorOverlays : public ::testing::Test {
 protected:
  void SetUp() override {
    clock_ = platform::clock::install_manual(platform::clock::Instant{} + 1h);
    world::reset();
    overlays_ = std::make_unique<Overlays>();
  }
  void TearDown() override {
    overlays_.reset();
    platform::screens::set_appearance(platform::screens::Appearance::Light);
    platform::screens::set_reduce_motion(false);
    world::reset();
    platform::clock::uninstall_manual();
  }

  static json target(std::uint32_t number) {
    return world::read([&](const world::World& w) {
      const auto* win = world::find_window(w, number);
      const auto* p = world::find_process(w, win->owner);
      return model::to_json(model::Target{win->owner, p->started_ms, win->number,
                                          {win->bounds.x, win->bounds.y, win->bounds.width, win->bounds.height}});
    });
  }
  static Message track(const char* name, std::uint32_t window) {
    return {name, macos::cursor::Track{target(window), macos::input::STOPS.load()}};
  }
  static Message point(const char* name, std::uint32_t window, double x, double y) {
    return {name, macos::cursor::Point{Anchor::Window, target(window), x, y}};
  }
  void send(std::vector<Message> messages) { overlays_->drain(std::move(messages)); }
  void frames(int n, platform::clock::Duration each = 8ms) {
    for (int i = 0; i < n; ++i) {
      clock_->advance(each);
      overlays_->check_appearance();
      overlays_->step();
    }
  }
  Overlay& overlay(std::size_t i = 0) { return *overlays_->overlays.at(i); }
  // A's cursor on TextEdit's window, shown and settled at (400, 300).
  void show_a() {
    send({track("A", TEXTEDIT), point("A", TEXTEDIT, 400, 300)});
    frames(30);
  }
  static double opacity(const std::shared_ptr<ly::Layer>& l) { return *l->get_as<double>("opacity"); }

  std::shared_ptr<platform::clock::Manual> clock_;
  std::unique_ptr<Overlays> overlays_;
};

TEST_F(CursorOverlays, ShowsAboveTheTargetWindowWithEdgePillAndPointer) {
  const auto implicit = ly::implicit_changes();
  ::testing::internal::CaptureStderr();
  send({{"A", macos::cursor::Label{"Clicking Save"}}});
  EXPECT_TRUE(overlays_->overlays.empty()) << "only a Track creates an overlay";
  show_a();
  send({{"A", macos::cursor::Label{"Clicking Save"}}});
  frames(40);
  const std::string err = ::testing::internal::GetCapturedStderr();
  auto& o = overlay();
  const auto number = o.window->number();
  EXPECT_NE(err.find(fmt::format("debug: cursor[A]: shown above window {}: overlay window {} visible true occlusion 0x2 at [400, 300]",
                                 TEXTEDIT, number)),
            std::string::npos)
      << err;

  // The server's window sits directly above TextEdit's, covers the display and lets clicks through.
  const auto stack = world::read([](const world::World& w) { return w.windows; });
  const auto at = std::find_if(stack.begin(), stack.end(), [&](auto& w) { return w.number == number; });
  ASSERT_NE(at, stack.end());
  EXPECT_EQ(at->owner, platform::process::self());
  EXPECT_EQ(at->layer, 0);
  EXPECT_EQ(at->bounds, (platform::Rect{0, 0, 1440, 900}));
  EXPECT_EQ(std::next(at)->number, TEXTEDIT);
  const auto record = platform::own_windows::record_of(number);
  ASSERT_TRUE(record);
  EXPECT_TRUE(record->ignores_mouse);
  EXPECT_EQ(record->sharing_type, 0);
  EXPECT_EQ(record->collection_behavior, 337u);

  // The control socket's view of the tree: edge highlight, pill, pointer at the point, opaque.
  const auto reply = json::parse(platform::sim::control::answer(fmt::format(R"({{"op": "layers", "window": {}}})", number)));
  const auto& root = reply.at("ok").at("root");
  ASSERT_EQ(root.at("sublayers").size(), 3u);
  const auto& pointer = root["sublayers"][2];
  EXPECT_EQ(pointer.at("position"), json::array({400.0, 600.0}));
  EXPECT_EQ(pointer.at("opacity"), 1.0);
  const auto& edge = root["sublayers"][0];
  EXPECT_EQ(edge.at("opacity"), 1.0) << "the outline is full while a label shows";
  EXPECT_EQ(edge["sublayers"][1].at("kind"), "gradient");
  EXPECT_EQ(json::parse(platform::sim::control::answer(fmt::format(R"({{"op": "layers", "window": {}}})", TEXTEDIT)))["ok"]["root"],
            nullptr);

  // The label: a dim first word and a bright rest.
  auto& slot = o.slots[static_cast<std::size_t>(o.current)];
  const auto parts = slot.container->sublayers();
  ASSERT_EQ(parts.size(), 2u);
  EXPECT_EQ(parts[0]->get_as<std::string>("string"), "Clicking");
  EXPECT_EQ(parts[0]->get_as<ly::Color>("foregroundColor")->a, 0.66);
  EXPECT_EQ(parts[1]->get_as<std::string>("string"), "Save");
  EXPECT_EQ(parts[1]->get_as<ly::Color>("foregroundColor")->a, 1.0);
  EXPECT_EQ(opacity(slot.container), 1.0);

  // 1.2 s after the batch ends: "Thinking" with the nine-dot spinner, the outline at 0.55.
  send({{"A", macos::cursor::Finish{}}});
  frames(180);
  EXPECT_EQ(o.label, std::nullopt);
  auto& thinking = o.slots[static_cast<std::size_t>(o.current)];
  ASSERT_TRUE(thinking.spinner);
  EXPECT_EQ(thinking.container->sublayers().front()->get_as<std::string>("string"), "Thinking");
  EXPECT_EQ(thinking.spinner->sublayers().size(), 9u);
  EXPECT_EQ(thinking.parts.size(), 9u);
  EXPECT_NEAR(opacity(o.layers.edge), 0.55, 1e-9);
  EXPECT_EQ(ly::implicit_changes(), implicit) << "every change goes in a transaction without actions";
}

TEST_F(CursorOverlays, CoalescesEachAgentsPointsWithoutReorderingItsCommands) {
  show_a();
  send({track("B", SAFARI)});
  frames(2);
  auto& a = overlay(0);
  auto& b = overlay(1);
  const auto before = a.position;
  // Two points of A in one tick: one path, to the second; B's point applies too.
  send({point("A", TEXTEDIT, 500, 350), point("B", SAFARI, 1000, 700), point("A", TEXTEDIT, 600, 400)});
  ASSERT_TRUE(a.path);
  EXPECT_EQ(a.path->destination, (macos::cursor_path::Vec{600, 400}));
  EXPECT_EQ(a.path->path.start, before);
  EXPECT_EQ(b.position, (macos::cursor_path::Vec{1000, 700})) << "B's first point jumps";

  // A point within half a point of the destination changes nothing.
  const auto planned = a.path->path.c1;
  send({point("A", TEXTEDIT, 600.3, 400)});
  EXPECT_EQ(a.path->path.c1, planned);

  // An unnamed End applies the buffered points first, then ends everybody.
  ::testing::internal::CaptureStderr();
  send({point("A", TEXTEDIT, 300, 200), {std::nullopt, macos::cursor::End{}}});
  const std::string err = ::testing::internal::GetCapturedStderr();
  EXPECT_EQ(err, "debug: cursor[A]: ended\ndebug: cursor[B]: ended\n");
  ASSERT_TRUE(a.path);
  EXPECT_EQ(a.path->destination, (macos::cursor_path::Vec{300, 200})) << "the point came first";
  EXPECT_TRUE(a.ended && b.ended);
}

TEST_F(CursorOverlays, APressShrinksThePointerOnlyAfterTwelveHundredthsOfASecond) {
  show_a();
  auto& o = overlay();
  struct Case {
    platform::clock::Duration held;
    std::optional<double> pulse;
  };
  for (auto c : {Case{110ms, std::nullopt}, Case{120ms, 0.09}}) {
    send({{"A", macos::cursor::Button{true}}});
    clock_->advance(c.held);
    send({{"A", macos::cursor::Button{false}}});
    EXPECT_EQ(o.pulse, c.pulse) << c.held.count();
    frames(100);
  }
  send({{"A", macos::cursor::Button{false}}});
  EXPECT_EQ(o.pulse, std::nullopt) << "a release without a press does nothing";

  // Held 0.21 s, the pointer is at 86%.
  send({{"A", macos::cursor::Button{true}}});
  frames(27, 8ms);
  const auto t = o.layers.pointer->get_as<ly::Transform>("transform");
  EXPECT_NEAR(t->m[0], 0.86, 1e-9);
}

TEST_F(CursorOverlays, AStaleTrackIsRefusedOnceAndLeavesNoSurface) {
  macos::input::STOPS.fetch_add(1);
  Message stale{"A", macos::cursor::Track{target(TEXTEDIT), macos::input::STOPS.load() - 1}};
  ::testing::internal::CaptureStderr();
  send({stale, stale});
  const std::string err = ::testing::internal::GetCapturedStderr();
  EXPECT_EQ(err, "debug: cursor[A]: refused: a stop overtook the batch\n");
  ASSERT_EQ(overlays_->overlays.size(), 1u);
  EXPECT_FALSE(overlay().surface);
  send({point("A", TEXTEDIT, 400, 300)});
  EXPECT_EQ(overlay().pointer_state, PointerState::Hidden);
}

TEST_F(CursorOverlays, DarkAppearanceAndAnAccentRestyleEveryOverlay) {
  show_a();
  auto& o = overlay();
  EXPECT_EQ(o.layers.tight_outline->get_as<double>("shadowOpacity"), static_cast<double>(0.38f));
  platform::screens::set_appearance(platform::screens::Appearance::Dark);
  frames(120);
  EXPECT_EQ(overlays_->appearance, macos::cursor::Appearance::Dark);
  EXPECT_EQ(o.layers.tight_outline->get_as<double>("shadowOpacity"), static_cast<double>(0.6f));
  EXPECT_EQ(o.layers.soft_outline->get_as<ly::Color>("shadowColor"), (ly::Color{0, 0, 0, 1}));

  // The same accent twice restyles once; a new ink colour rebuilds the label at once.
  const macos::cursor::Accent accent{0.2, 0.4, 0.6, 1.0, 0.93, 0.0};
  send({{std::nullopt, macos::cursor::Style{accent}}});
  EXPECT_FALSE(o.displayed) << "the label is rebuilt on the next frame";
  frames(1);
  EXPECT_TRUE(o.displayed);
  send({{std::nullopt, macos::cursor::Style{accent}}});
  EXPECT_TRUE(o.displayed) << "an unchanged accent restyles nothing";
  EXPECT_EQ(o.palette.text, (macos::cursor::Rgb{1.0, 0.93, 0.0}));
  send({{std::nullopt, macos::cursor::Style{std::nullopt}}});
  EXPECT_EQ(o.palette, macos::cursor::palette_for(true, std::nullopt));
}

TEST_F(CursorOverlays, ReduceMotionHoldsTheSpinnerStillAndBreathesIt) {
  platform::screens::set_reduce_motion(true);
  show_a();  // no label: "Thinking" and the spinner
  auto& slot = overlay().slots[static_cast<std::size_t>(overlay().current)];
  ASSERT_TRUE(slot.spinner);
  std::vector<double> spinner;
  for (int i = 0; i < 130; ++i) {
    frames(2);
    EXPECT_EQ(opacity(slot.parts[0]), 1.0);
    EXPECT_EQ(opacity(slot.parts[4]), 0.25);
    spinner.push_back(opacity(slot.spinner));
  }
  EXPECT_NEAR(*std::min_element(spinner.begin(), spinner.end()), 0.55, 0.01);
  EXPECT_NEAR(*std::max_element(spinner.begin(), spinner.end()), 1.0, 0.01);

  platform::screens::set_reduce_motion(false);
  frames(120);
  std::vector<double> first;
  for (int i = 0; i < 10; ++i) {
    frames(3);
    first.push_back(opacity(slot.parts[0]));
  }
  EXPECT_NE(*std::min_element(first.begin(), first.end()), 1.0) << "the bright spot runs again";
}

TEST_F(CursorOverlays, FollowsAWindowDraggedToASecondDisplayOfAnotherHeight) {
  show_a();
  auto& o = overlay();
  world::change([](world::World& w) {
    world::Display second;
    second.id = 2;
    second.bounds = {1440, -100, 1920, 1080};
    second.scale = 1;
    w.displays.push_back(second);
    world::set_bounds(w, TEXTEDIT, {1700, 200, 640, 480});
  });
  // TextEdit holds the key window, so the main screen is now the second display; window
  // coordinates still count from the primary display's bottom edge.
  ASSERT_EQ(platform::screens::main_screen()->display, 2u);
  frames(6);
  EXPECT_EQ(o.tracked_display, (model::Bounds{1440, -100, 1920, 1080}));
  EXPECT_EQ(o.window->frame(), (platform::Rect{1440, 900 + 100 - 1080, 1920, 1080}));
  EXPECT_EQ(world::read([&](const world::World& w) { return world::find_window(w, o.window->number())->bounds; }),
            (platform::Rect{1440, -100, 1920, 1080}));
  EXPECT_EQ(o.pointer_state, PointerState::Hidden) << "the pointer was left on the first display";
  frames(10);
  EXPECT_EQ(opacity(o.layers.pointer), 0.0);
  EXPECT_EQ(opacity(o.layers.edge), 0.55) << "the outline follows the window";
  // The highlight is drawn in the second display's window coordinates.
  const auto rim = o.layers.rim->get_as<ly::Vec2>("position");
  EXPECT_EQ(*rim, (ly::Vec2{260 + 320, 1080 - 300 - 480 + 240}));
}

TEST_F(CursorOverlays, EndingOneAgentKeepsTheOthersAndRemovesItsWindow) {
  show_a();
  send({track("B", SAFARI)});
  frames(30);
  const auto a_window = overlay(0).window->number();
  ::testing::internal::CaptureStderr();
  send({{"A", macos::cursor::End{}}, {"nobody", macos::cursor::End{}}});
  frames(6);
  EXPECT_EQ(overlays_->overlays.size(), 2u) << "fading out for 150 ms";
  frames(20);
  const std::string err = ::testing::internal::GetCapturedStderr();
  EXPECT_EQ(err, "debug: cursor[A]: ended\ndebug: cursor[A]: removed\n");
  ASSERT_EQ(overlays_->overlays.size(), 1u);
  EXPECT_EQ(overlay().name, "B");
  EXPECT_FALSE(world::read([&](const world::World& w) { return world::find_window(w, a_window) != nullptr; }));

  // A Track before removal revives the same overlay; an unnamed End (a stop) removes every one.
  send({{"B", macos::cursor::End{}}, track("B", SAFARI)});
  frames(30);
  EXPECT_EQ(overlays_->overlays.size(), 1u);
  EXPECT_FALSE(overlay().ended);
  testing::internal::CaptureStderr();
  send({{std::nullopt, macos::cursor::End{}}});
  frames(30);
  testing::internal::GetCapturedStderr();
  EXPECT_TRUE(overlays_->overlays.empty());
}

TEST_F(CursorOverlays, AStalledFrameAdvancesAnimationsByFiftyMilliseconds) {
  show_a();
  auto& o = overlay();
  send({point("A", TEXTEDIT, 700, 500)});
  ASSERT_TRUE(o.path);
  frames(1, 1s);
  ASSERT_TRUE(o.path);
  EXPECT_DOUBLE_EQ(o.path->elapsed, 0.05);
}

TEST_F(CursorOverlays, ThePillMovesAboveOrLeftNearTheDisplaysEdges) {
  world::change([](world::World& w) { world::set_bounds(w, TEXTEDIT, {0, 0, 1440, 900}); });
  send({track("A", TEXTEDIT)});
  struct Case {
    double x, y;
    int side;
  };
  // Side 0 right and below, 1 left and below, 2 left and above, 3 right and above.
  for (auto c : {Case{400, 300, 0}, Case{1420, 300, 1}, Case{1420, 880, 2}, Case{400, 880, 3}}) {
    send({point("A", TEXTEDIT, c.x, c.y)});
    frames(80);
    EXPECT_EQ(overlay().side, c.side) << c.x << ", " << c.y;
  }
}

TEST_F(CursorOverlays, TheTimerDrainsTheChannelIntoTheOverlays) {
  macos::cursor::install();
  macos::cursor::install();  // the first channel and timer stay
  EXPECT_EQ(platform::own_windows::activation_policy(), platform::ActivationPolicy::Accessory);
  {
    auto acting = macos::cursor::acting_for("A\n");
    macos::cursor::send(macos::cursor::Track{target(TEXTEDIT), macos::input::STOPS.load()});
    macos::cursor::send(macos::cursor::Point{Anchor::Window, target(TEXTEDIT), 400, 300});
  }
  ::testing::internal::CaptureStderr();
  macos::cursor::tick(*overlays_);
  const std::string err = ::testing::internal::GetCapturedStderr();
  ASSERT_EQ(overlays_->overlays.size(), 1u);
  EXPECT_EQ(overlay().name, "A\n") << "overlays stay keyed by the name sent";
  EXPECT_EQ(err.rfind("debug: cursor[A\\n]: shown above window 1002", 0), 0u) << err;
}

TEST(CursorStatus, SessionNamesAreEscapedInStatusLines) {
  struct Case {
    std::string name, shown;
  };
  for (const auto& c : {Case{"A", "A"}, Case{"a\nb", "a\\nb"}, Case{"x\r\tz", "x\\r\\tz"}, Case{"\x1b[2J", "\\x1b[2J"},
                        Case{"back\\slash", "back\\\\slash"}, Case{"caf\xc3\xa9", "caf\xc3\xa9"}, Case{"\xc2\x85", "\\u{85}"}}) {
    EXPECT_EQ(macos::trace::escaped(c.name), c.shown);
  }
  EXPECT_EQ(macos::cursor::number(512.0), "512");
  EXPECT_EQ(macos::cursor::number(0.1), "0.1");
  EXPECT_EQ(macos::cursor::number(1e21), "1000000000000000000000");
}

}  // namespace
