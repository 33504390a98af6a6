#include "platform/screens.h"

#include <gtest/gtest.h>

#include "platform/world.h"

namespace platform::screens {
namespace {

constexpr WindowNumber TEXTEDIT = 1002;  // the key window of the default desktop

class Screens : public ::testing::Test {
 protected:
  void SetUp() override { world::reset(); }
  void TearDown() override { world::reset(); }
};

TEST_F(Screens, TheDefaultDesktopsScreenLessMenuBarAndDock) {
  const auto all = screens();
  ASSERT_EQ(all.size(), 1u);
  EXPECT_EQ(all[0].frame, (Rect{0, 0, 1440, 900}));
  EXPECT_EQ(all[0].visible_frame, (Rect{0, 70, 1440, 806}));  // bottom-left: the Dock's 70 points below
  EXPECT_EQ(all[0].backing_scale_factor, 2.0);
  EXPECT_EQ(main_screen(), all[0]);
  EXPECT_FALSE(reduce_motion());
  EXPECT_EQ(effective_appearance(), Appearance::Light);
}

TEST_F(Screens, ASecondDisplayFlipsWithThePrimaryAndTakesTheMainScreenWithTheKeyWindow) {
  world::change([](world::World& w) {
    // Listed first, yet the display at the origin stays the first screen.
    w.displays.insert(w.displays.begin(), world::Display{.id = 2, .bounds = {1440, -200, 1280, 1024}, .scale = 1.0});
  });
  auto all = screens();
  ASSERT_EQ(all.size(), 2u);
  EXPECT_EQ(all[0].display, 1u);
  EXPECT_EQ(all[1].display, 2u);
  EXPECT_EQ(all[1].frame, (Rect{1440, 900 - (-200) - 1024, 1280, 1024}));
  EXPECT_EQ(all[1].visible_frame, all[1].frame);  // no menu bar, no Dock there
  EXPECT_EQ(all[1].backing_scale_factor, 1.0);
  EXPECT_EQ(main_screen()->display, 1u);

  // Most of the key window on the second display makes it the main screen.
  world::change([](world::World& w) { world::set_bounds(w, TEXTEDIT, {1300, 100, 640, 480}); });
  EXPECT_EQ(main_screen()->display, 2u);
  // The Dock moved to the second display's left edge leaves the primary display's bottom free.
  world::change([](world::World& w) { world::set_bounds(w, 1001, {1440, 0, 70, 700}); });
  all = screens();
  EXPECT_EQ(all[0].visible_frame, (Rect{0, 0, 1440, 876}));
  EXPECT_EQ(all[1].visible_frame, (Rect{1510, 76, 1210, 1024}));
}

TEST_F(Screens, SettingsSwitchWhileRunning) {
  set_reduce_motion(true);
  set_appearance(Appearance::Dark);
  EXPECT_TRUE(reduce_motion());
  EXPECT_EQ(effective_appearance(), Appearance::Dark);
  set_appearance(Appearance::None);
  EXPECT_EQ(effective_appearance(), Appearance::None);
}

}  // namespace
}  // namespace platform::screens
