// Scroll wheel events move the content of the scroll area under the point.
#include <gtest/gtest.h>

#include <vector>

#include "../sim/ax/state.h"
#include "../sim/events/apply.h"
#include "../sim/events/routes.h"
#include "platform/ax.h"
#include "platform/events.h"
#include "platform/world.h"
#include "support/world_lookup.h"

namespace platform::events {
namespace {

using platform::testing::pid_of;
using platform::testing::window_titled;

class Scroll : public ::testing::Test {
 protected:
  void SetUp() override {
    world::reset();
    finder_ = pid_of("com.apple.finder");
    window_ = window_titled("Downloads");
    outline_ = *sim::ax::find(finder_, "AXOutline");
    area_ = world::read([&](const world::World& w) { return ax_tree::app_of(w, finder_)->elements.at(outline_).parent; });
    row_ = *sim::ax::find(finder_, "AXRow");
    // The outline is wider than its area too, so both axes can move.
    world::change([&](world::World& w) { ax_tree::mutable_app(w, finder_)->elements.at(outline_).frame->width += 200; });
    view_ = frame(area_);
  }
  void TearDown() override { world::reset(); }

  Rect frame(sim::ax::Token t) const {
    return world::read([&](const world::World& w) { return *ax_tree::global_frame(w, *ax_tree::app_of(w, finder_), t); });
  }
  void wheel(std::int32_t vertical, std::int32_t horizontal) const {
    auto e = *create_scroll(nullptr, ScrollUnit::Line, 2, vertical, horizontal);
    e.location = {view_.x + 100, view_.y + 100};
    e.window_server_fields[field::WINDOW_SERVER_WINDOW] = window_;
    sim::events::deliver_to_pid(finder_, e);
  }

  pid_t finder_ = 0;
  WindowNumber window_ = 0;
  sim::ax::Token area_ = 0, outline_ = 0, row_ = 0;
  Rect view_;
};

TEST_F(Scroll, WheelLinesMoveTheContentTenPointsWithinItsExtent) {
  const auto outline = frame(outline_), row = frame(row_);
  ASSERT_EQ(outline.y, view_.y);
  wheel(-3, 0);  // down: the content moves up
  EXPECT_EQ(frame(outline_).y, outline.y - 30);
  EXPECT_EQ(frame(row_).y, row.y - 30);  // the rows move with it
  wheel(1, 0);
  EXPECT_EQ(frame(row_).y, row.y - 20);
  wheel(0, -2);  // horizontal
  EXPECT_EQ(frame(row_).x, row.x - 20);
  EXPECT_EQ(frame(row_).y, row.y - 20);

  // No further than the content reaches, either way.
  wheel(100, 100);
  EXPECT_EQ(frame(outline_).y, view_.y);
  EXPECT_EQ(frame(outline_).x, view_.x);
  wheel(-1000, 0);
  EXPECT_EQ(frame(outline_).y + frame(outline_).height, view_.y + view_.height);
  EXPECT_EQ(frame(area_), view_);  // the area itself stays
}

// On the global stream a wheel scrolls what is under the point on screen: Finder's outline once it
// is in front, not while another window covers the point.
TEST_F(Scroll, GlobalWheelsScrollTheAreaUnderThePointOnScreen) {
  const auto row = frame(row_);
  auto at_area = [&](std::int32_t lines) {
    auto e = *create_scroll(nullptr, ScrollUnit::Line, 2, lines, 0);
    e.location = {view_.x + 100, view_.y + 100};
    post(e);
  };
  const bool covered = world::read([&](const world::World& w) {
    return sim::events::window_at(w, view_.x + 100, view_.y + 100)->owner != finder_;
  });
  ASSERT_TRUE(covered);
  at_area(-2);
  EXPECT_EQ(frame(row_), row);
  world::change([&](world::World& w) { world::activate(w, finder_); });
  at_area(-2);
  EXPECT_EQ(frame(row_).y, row.y - 20);
}

// Page Down and Page Up delivered to Finder move its outline's area a page (its height) each way.
TEST_F(Scroll, PageKeysMoveAPage) {
  const auto row = frame(row_);
  auto page = [&](std::uint16_t code) {
    for (bool down : {true, false}) sim::events::deliver_to_pid(finder_, *create_keyboard(nullptr, code, down));
  };
  page(121);
  EXPECT_EQ(frame(row_).y, row.y - view_.height);
  page(116);
  EXPECT_EQ(frame(row_), row);
}

}  // namespace
}  // namespace platform::events
