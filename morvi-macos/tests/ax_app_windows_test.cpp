// An application's windows and keyboard focus through accessibility, and placing a window, on a
// small desktop: sheets on sheets, a floating panel holding the focus, an application without
// focus. Every test ends with as many element handles alive as it began.
#include "macos/ax/app_windows.h"

#include <gtest/gtest.h>

#include <mutex>

#include "macos/ax/keyboard.h"
#include "macos/ax/place.h"
#include "macos/ax/windows.h"
#include "platform/faults.h"
#include "platform/ax.h"
#include "platform/world.h"
#include "support/sim_scene.h"

namespace {

using macos::ax::AppWindow;
using macos::ax::Keyboard;
namespace pax = platform::ax;
namespace psa = platform::sim::ax;
namespace world = platform::world;

constexpr pid_t SHEETS = 10'000'001;
constexpr pid_t PANEL = 10'000'002;
constexpr pid_t PLAIN = 10'000'003;
constexpr pid_t NONE = 10'000'004;

constexpr const char* SCENE = R"({
  "displays": [{"id": 1, "bounds": [0, 0, 1440, 900], "main": true}],
  "applications": [
    {"name": "Sheets", "bundle_id": "com.example.sheets", "pid": 10000001},
    {"name": "Panel", "bundle_id": "com.example.panel", "pid": 10000002},
    {"name": "Plain", "bundle_id": "com.example.plain", "pid": 10000003},
    {"name": "None", "bundle_id": "com.example.none", "pid": 10000004}],
  "windows": [
    {"owner": "com.example.sheets", "number": 1003, "title": "", "bounds": [140, 120, 200, 100], "tree": null},
    {"owner": "com.example.sheets", "number": 1002, "title": "", "bounds": [120, 100, 300, 200], "tree": null},
    {"owner": "com.example.sheets", "number": 1001, "title": "Doc", "bounds": [100, 80, 600, 400], "tree": {"children": [
      {"role": "AXSheet", "window": 1002, "children": [
        {"role": "AXSheet", "window": 1003, "children": [
          {"role": "AXTextField", "title": "File name", "value": "", "frame": [150, 130, 100, 20], "focused": true}]}]}]}},
    {"owner": "com.example.panel", "number": 1012, "title": "Inspector", "bounds": [900, 100, 200, 300], "layer": 3,
     "tree": {"subrole": "AXFloatingWindow", "children": [
       {"role": "AXTextField", "title": "Size", "value": "12", "frame": [910, 130, 80, 20], "focused": true}]}},
    {"owner": "com.example.panel", "number": 1011, "title": "Canvas", "bounds": [700, 80, 600, 500]},
    {"owner": "com.example.plain", "number": 1021, "title": "First", "bounds": [50, 500, 500, 300], "tree": {"children": [
      {"role": "AXTextArea", "value": "text", "frame": [60, 520, 400, 200], "focused": true}]}},
    {"owner": "com.example.plain", "number": 1022, "title": "Second", "bounds": [600, 500, 500, 300],
     "tree": {"title": ""}},
    {"owner": "com.example.none", "number": 1031, "title": "Hidden", "bounds": [0, 0, 400, 400], "on_screen": false}],
  "front": "com.example.sheets"
})";

class AppWindows : public testing_support::SimScene {
 protected:
  void SetUp() override { open_scene(SCENE, "app-windows"); }
  void TearDown() override {
    psa::set_missing(pax::GET_WINDOW, false);
    macos::ax::reset_get_window();
    close_scene();
  }
  static void trust(bool trusted) {
    world::change([&](world::World& w) { w.permissions.accessibility = trusted; });
  }
  static void missing_lookup() {
    psa::set_missing(pax::GET_WINDOW, true);
    macos::ax::reset_get_window();
  }
  static platform::Rect bounds_of(platform::WindowNumber n) {
    return world::read([&](const world::World& w) { return world::find_window(w, n)->bounds; });
  }
  static model::Target target_of(pid_t pid, platform::WindowNumber n) {
    const auto r = bounds_of(n);
    return model::Target{pid, 1, n, model::Bounds{r.x, r.y, r.width, r.height}};
  }
};

std::vector<std::pair<std::uint32_t, std::string>> pairs(const std::vector<AppWindow>& windows) {
  std::vector<std::pair<std::uint32_t, std::string>> out;
  for (const auto& w : windows) out.emplace_back(w.number, w.title);
  return out;
}

TEST_F(AppWindows, ListsNumberedWindowsWithTheirAccessibilityTitles) {
  using P = std::vector<std::pair<std::uint32_t, std::string>>;
  EXPECT_EQ(pairs(macos::ax::app_windows(PLAIN)), (P{{1021, "First"}, {1022, ""}}));
  EXPECT_EQ(pairs(macos::ax::app_windows(PANEL)), (P{{1012, "Inspector"}, {1011, "Canvas"}}));
  EXPECT_TRUE(macos::ax::app_windows(99).empty()) << "a pid without an application";
  trust(false);
  EXPECT_TRUE(macos::ax::app_windows(PLAIN).empty());
  EXPECT_EQ(macos::ax::focused_window(PLAIN), std::nullopt);
  trust(true);
  missing_lookup();
  EXPECT_TRUE(macos::ax::app_windows(PLAIN).empty());
  EXPECT_EQ(macos::ax::focused_window(PLAIN), std::nullopt);
}

// The focused window, else the main one; a sheet shown on a window is the focused window.
TEST_F(AppWindows, FocusedWindowIsTheKeyWindowOrTheMainOne) {
  EXPECT_EQ(macos::ax::focused_window(SHEETS), 1003u);
  EXPECT_EQ(macos::ax::focused_window(PANEL), 1011u);
  EXPECT_EQ(macos::ax::focused_window(NONE), std::nullopt);
  psa::Knob none;
  none.status = pax::NO_VALUE;
  ASSERT_TRUE(psa::set_knob(PLAIN, psa::APP, "AXFocusedWindow", none));
  EXPECT_EQ(macos::ax::focused_window(PLAIN), 1021u);  // the main window answers
}

TEST_F(AppWindows, KeyboardNamesSheetsHoldersAndNothingWithoutFocus) {
  struct Case {
    pid_t pid;
    Keyboard expected;
  };
  const Case cases[] = {
      {SHEETS, Keyboard{1003u, {1003u, 1002u}, std::nullopt}},
      {PANEL, Keyboard{1011u, {}, Keyboard::Holder{1012, model::Bounds{910, 130, 80, 20}}}},
      {PLAIN, Keyboard{1021u, {}, std::nullopt}},
      {NONE, Keyboard{}},
  };
  for (const auto& c : cases) {
    auto got = macos::ax::keyboard(c.pid);
    ASSERT_TRUE(got) << c.pid << ": " << got.error().context;
    EXPECT_EQ(*got, c.expected) << c.pid;
  }
  // Without "AXFocusedWindow", the focused element's window stands in.
  psa::Knob none;
  none.status = pax::NO_VALUE;
  ASSERT_TRUE(psa::set_knob(PLAIN, psa::APP, "AXFocusedWindow", none));
  auto got = macos::ax::keyboard(PLAIN);
  ASSERT_TRUE(got);
  EXPECT_EQ(*got, (Keyboard{1021u, {}, std::nullopt}));
  // A failing read of the focused window fails the whole answer.
  psa::Knob hung;
  hung.status = pax::CANNOT_COMPLETE;
  ASSERT_TRUE(psa::set_knob(PLAIN, psa::APP, "AXFocusedWindow", hung));
  EXPECT_FALSE(macos::ax::keyboard(PLAIN));
}

TEST_F(AppWindows, LookupsWithoutThePrivateCallOrTheApplicationFail) {
  ASSERT_TRUE(psa::set_app_knobs(PLAIN, psa::AppKnobs{.no_application_element = true}));
  for (auto r : {macos::ax::keyboard(PLAIN).error(), macos::ax::application_window(PLAIN, 1021).error(),
                 macos::ax::resolves_to(target_of(PLAIN, 1021), 1021).error()}) {
    EXPECT_EQ(r.code, error::Code::AccessibilityFailed);
    EXPECT_EQ(r.context, "AX application creation returned null");
  }
  missing_lookup();
  for (auto r : {macos::ax::keyboard(SHEETS).error(), macos::ax::application_window(SHEETS, 1001).error(),
                 macos::ax::make_main(SHEETS, 1001).error(), macos::ax::resolves_to(target_of(SHEETS, 1001), 1003).error()}) {
    EXPECT_EQ(r.code, error::Code::Unsupported);
    EXPECT_EQ(r.context, "Exact AX window lookup is unavailable on this macOS version");
  }
}

TEST_F(AppWindows, ApplicationWindowAndMakeMain) {
  auto missing = macos::ax::application_window(PLAIN, 1031);
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error().code, error::Code::NoWindow);
  EXPECT_EQ(missing.error().context, "Window 1031 is not among the application's windows");

  auto second = macos::ax::application_window(PLAIN, 1022);
  ASSERT_TRUE(second);
  EXPECT_EQ(psa::identity(second->ref())->second, *psa::window_element(1022));

  ASSERT_TRUE(macos::ax::make_main(PLAIN, 1022));
  EXPECT_EQ(macos::ax::focused_window(PLAIN), 1022u);
  EXPECT_EQ(macos::ax::keyboard(PLAIN)->holder, (Keyboard::Holder{1021, model::Bounds{60, 520, 400, 200}}))
      << "the focused element now lies outside the focused window";
  // The front application keeps the front: making a background window main changes no front.
  EXPECT_EQ(world::read([](const world::World& w) { return w.front; }), SHEETS);

  psa::Knob refuse;
  refuse.status = pax::FAILURE;
  ASSERT_TRUE(psa::set_knob(PLAIN, *psa::window_element(1021), "AXMain", refuse));
  auto failed = macos::ax::make_main(PLAIN, 1021);
  ASSERT_FALSE(failed);
  EXPECT_EQ(failed.error().context, "Set AXMain failed with AX error -25200");
}

// A sheet's number resolves to the window it is shown on; another window of the application
// does not.
TEST_F(AppWindows, ResolvesToTheEnclosingWindow) {
  EXPECT_EQ(macos::ax::resolves_to(target_of(SHEETS, 1001), 1003), true);
  EXPECT_EQ(macos::ax::resolves_to(target_of(SHEETS, 1001), 1001), true);
  EXPECT_EQ(macos::ax::resolves_to(target_of(PLAIN, 1021), 1022), false);
}

// The gate is asked before each step; a refusal before the size leaves the window moved only.
TEST_F(AppWindows, PlaceMovesAndResizesUnderTheGate) {
  std::mutex writing;
  int grants = 0;
  int allowed = 0;
  const macos::ax::PlaceGate gate = [&]() -> std::optional<std::unique_lock<std::mutex>> {
    if (grants >= allowed) return std::nullopt;
    ++grants;
    return std::unique_lock(writing);
  };

  allowed = 3;
  auto placed = macos::ax::place(PLAIN, 1022, pax::Size{450, 420}, pax::Point{10, 30}, gate);
  ASSERT_TRUE(placed);
  EXPECT_TRUE(*placed);
  EXPECT_EQ(bounds_of(1022), (platform::Rect{10, 30, 450, 420}));

  grants = 0;
  allowed = 2;
  placed = macos::ax::place(PLAIN, 1022, pax::Size{500, 500}, pax::Point{20, 40}, gate);
  ASSERT_TRUE(placed);
  EXPECT_FALSE(*placed);
  EXPECT_EQ(bounds_of(1022), (platform::Rect{20, 40, 450, 420})) << "moved, not resized";

  grants = 0;
  allowed = 0;
  EXPECT_EQ(macos::ax::place(PLAIN, 1022, std::nullopt, pax::Point{0, 0}, gate), false);
  EXPECT_EQ(bounds_of(1022), (platform::Rect{20, 40, 450, 420}));

  allowed = 100;
  psa::Knob refuse;
  refuse.status = pax::CANNOT_COMPLETE;
  ASSERT_TRUE(psa::set_knob(PLAIN, *psa::window_element(1022), "AXPosition", refuse));
  auto failed = macos::ax::place(PLAIN, 1022, pax::Size{600, 600}, pax::Point{0, 0}, gate);
  ASSERT_FALSE(failed);
  EXPECT_EQ(failed.error().context, "AXPosition failed with AX error -25204");
  EXPECT_EQ(bounds_of(1022), (platform::Rect{20, 40, 450, 420})) << "no size after a failed position";
  ASSERT_TRUE(writing.try_lock()) << "a guard was left held";
  writing.unlock();
}

// The front application's name comes from accessibility first, the workspace second.
TEST_F(AppWindows, FrontmostAsksAccessibilityFirst) {
  platform::faults::Scoped no_front("frontmost_application", platform::faults::Fault::fail(-1));
  platform::faults::Scoped no_list("window_list", platform::faults::Fault::fail(-1));
  EXPECT_EQ(macos::windows::frontmost(), "Sheets");
  world::change([](world::World& w) { w.permissions.accessibility = false; });
  EXPECT_EQ(macos::windows::frontmost(), "unknown");
}

}  // namespace
