#include <string>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "macos/session.h"
#include "platform/faults.h"
#include "platform/world.h"

namespace {

using nlohmann::json;
namespace world = platform::world;

world::Display display(platform::DisplayId id, platform::Rect bounds, bool main, bool asleep) {
  world::Display d;
  d.id = id;
  d.bounds = bounds;
  d.main = main;
  d.builtin = main;
  d.asleep = asleep;
  return d;
}

// A Mac with its built-in display (main) and an external one to its right.
void two_displays(bool main_asleep, bool external_asleep, bool locked = false) {
  world::change([&](world::World& w) {
    w.displays = {display(1, {0, 0, 1440, 900}, true, main_asleep),
                  display(2, {1440, 0, 1920, 1080}, false, external_asleep)};
    w.session.locked = locked;
  });
}

model::Surface window_at(double x, double y) {
  model::Target t;
  t.pid = 10000101;
  t.process_started_at_ms = 1;
  t.window_id = 1001;
  t.bounds = {x, y, 400, 300};
  return model::Surface::window(t);
}

struct Expect {
  std::string code;  // empty: attended
  std::string text;
};

void check(const model::Surface* place, const Expect& expect) {
  auto attended = macos::session::attended(place);
  if (expect.code.empty()) {
    EXPECT_TRUE(attended) << (attended ? "" : error::to_string(attended.error()));
    return;
  }
  ASSERT_FALSE(attended);
  EXPECT_EQ(std::string(error::wire_name(attended.error().code)), expect.code);
  EXPECT_EQ(attended.error().context, expect.text);
}

class Session : public ::testing::Test {
 protected:
  void SetUp() override { world::reset(); }
  void TearDown() override {
    platform::faults::reset();
    world::reset();
  }
};

TEST_F(Session, AnAttendedMacPassesForEveryPlace) {
  auto screen = model::Surface::screen();
  auto window = window_at(100, 100);
  check(nullptr, {});
  check(&screen, {});
  check(&window, {});
}

TEST_F(Session, NoSessionOrSwitchedOut) {
  world::change([](world::World& w) { w.session.exists = false; });
  check(nullptr, {"no_session", "The helper has no window server session"});
  world::change([](world::World& w) {
    w.session.exists = true;
    w.session.on_console = false;
  });
  check(nullptr, {"switched_out", "The helper's session is not on the console"});
}

TEST_F(Session, EachPlaceIsJudgedByItsDisplays) {
  auto screen = model::Surface::screen();
  auto on_external = window_at(1600, 100);
  auto on_main = window_at(100, 100);
  auto nowhere = window_at(-5000, -5000);

  // The screen is the main display alone; the whole Mac passes while any display is awake.
  two_displays(/*main_asleep=*/true, /*external_asleep=*/false);
  check(&screen, {"display_asleep", "The main display is asleep"});
  check(nullptr, {});
  check(&on_external, {});
  check(&on_main, {"display_asleep", "The display this window is on is asleep"});
  // A window on no display is judged by every online display.
  check(&nowhere, {});

  two_displays(true, true);
  check(nullptr, {"display_asleep", "Every display is asleep"});
  check(&nowhere, {"display_asleep", "The display this window is on is asleep"});
  // Sleep is reported before the lock.
  two_displays(true, true, /*locked=*/true);
  check(nullptr, {"display_asleep", "Every display is asleep"});
}

TEST_F(Session, ALockThatASleepingDisplayHoldsIsToldApart) {
  auto screen = model::Surface::screen();
  two_displays(false, false, /*locked=*/true);
  check(nullptr, {"locked", "The console session is locked"});
  two_displays(false, true, /*locked=*/true);
  check(&screen,
        {"display_asleep", "A display is asleep, and its sleep holds the console shielded until every display wakes"});
}

TEST_F(Session, AFailingDisplayListFallsBackToTheMainDisplay) {
  two_displays(false, true);
  platform::faults::set("displays", platform::faults::Fault::fail(1001));
  // Only what the main-display query gives (itself failing here, so 0).
  EXPECT_EQ(macos::session::online_displays(), std::vector<std::uint32_t>{0});
}

TEST_F(Session, TheSessionDictionaryIsReadAsTheWindowServerGivesIt) {
  struct Case {
    json overrides;
    Expect expect;
  };
  const Expect locked{"locked", "The console session is locked"};
  const Case cases[] = {
      {json{{"kCGSSessionOnConsoleKey", nullptr}}, {}},  // absent counts as on the console
      {json{{"kCGSSessionOnConsoleKey", 0}}, {"switched_out", "The helper's session is not on the console"}},
      {json{{"CGSSessionScreenIsLocked", 0}}, {}},
      {json{{"CGSSessionScreenIsLocked", 1}}, locked},
      {json{{"CGSSessionScreenIsLocked", "1"}}, {}},  // a string is absent: unlocked
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.overrides.dump());
    world::change([&](world::World& w) { w.session.overrides = c.overrides; });
    check(nullptr, c.expect);
  }
}

TEST(SessionFlag, ReadsBooleansAndIntegersOnly) {
  const json dict = {{"bool", true}, {"zero", 0}, {"one", 1}, {"negative", -2}, {"text", "1"},
                     {"float", 1.0}, {"half", 0.5}, {"huge", 18446744073709551615ull}, {"null", nullptr}};
  using macos::session::flag;
  EXPECT_EQ(flag(dict, "bool"), true);
  EXPECT_EQ(flag(dict, "zero"), false);
  EXPECT_EQ(flag(dict, "one"), true);
  EXPECT_EQ(flag(dict, "negative"), true);
  EXPECT_EQ(flag(dict, "text"), std::nullopt);
  EXPECT_EQ(flag(dict, "float"), true);
  EXPECT_EQ(flag(dict, "half"), std::nullopt);
  EXPECT_EQ(flag(dict, "huge"), std::nullopt);
  EXPECT_EQ(flag(dict, "null"), std::nullopt);
  EXPECT_EQ(flag(dict, "missing"), std::nullopt);
}

}  // namespace
