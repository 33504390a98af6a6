// The process's own windows in the window server's stack, and the layer trees they hold.
#include <gtest/gtest.h>

#include <algorithm>

#include "platform/layers.h"
#include "platform/own_windows.h"
#include "platform/process.h"
#include "platform/sim_control.h"
#include "platform/window_server.h"
#include "platform/world.h"

namespace {

namespace ow = platform::own_windows;
namespace ly = platform::layers;
namespace world = platform::world;
using nlohmann::json;

constexpr platform::WindowNumber TEXTEDIT = 1002;  // [160, 120, 640, 480], in front

class OwnWindows : public ::testing::Test {
 protected:
  void SetUp() override { world::reset(); }
  void TearDown() override { world::reset(); }

  static std::vector<platform::WindowNumber> order() {
    return world::read([](const world::World& w) {
      std::vector<platform::WindowNumber> out;
      for (auto& win : w.windows) out.push_back(win.number);
      return out;
    });
  }
  static world::Window entry(platform::WindowNumber n) {
    return world::read([&](const world::World& w) { return *world::find_window(w, n); });
  }
};

TEST_F(OwnWindows, StackAboveAWindowInWindowCoordinatesAndReportOcclusion) {
  auto win = ow::create({0, 0, 1440, 900}, 0, 2, false);
  win->set_opaque(false);
  win->set_sharing_type(0);
  EXPECT_FALSE(win->is_visible());
  EXPECT_EQ(win->occlusion_state(), 0u);
  EXPECT_EQ(entry(win->number()).owner, platform::process::self());

  // Directly above a window in the middle of the stack.
  win->order(ow::Order::Above, 1004);
  const auto stack = order();
  const auto at = std::find(stack.begin(), stack.end(), win->number());
  ASSERT_NE(at, stack.end());
  EXPECT_EQ(*std::next(at), 1004u);
  EXPECT_TRUE(win->is_visible());
  EXPECT_EQ(entry(win->number()).sharing, platform::Sharing::None);

  // Window coordinates flip by the primary display's height.
  win->set_frame({200, 100, 300, 200}, false);
  EXPECT_EQ(entry(win->number()).bounds, (platform::Rect{200, 600, 300, 200}));
  EXPECT_EQ(win->frame(), (platform::Rect{200, 100, 300, 200}));
  EXPECT_EQ(win->backing_scale_factor(), 2);

  // Under TextEdit's window it is covered; a see-through window of ours covers nothing.
  win->set_frame({200, 500, 300, 200}, false);
  EXPECT_EQ(win->occlusion_state(), 0u);
  win->set_frame({1100, 500, 300, 200}, false);  // partly out from under Safari's window
  EXPECT_EQ(win->occlusion_state(), ow::OCCLUSION_VISIBLE);
  auto glass = ow::create({0, 0, 1440, 900}, 0, 2, false);
  glass->set_opaque(false);
  glass->set_frame({0, 0, 1440, 900}, false);
  glass->order(ow::Order::Above, 0);
  EXPECT_EQ(glass->occlusion_state(), ow::OCCLUSION_VISIBLE);

  win->order_out();
  EXPECT_FALSE(win->is_visible());
  EXPECT_FALSE(platform::window_server::window_list_entries_above(TEXTEDIT)->empty()) << "the menu bar and the glass";
  win->close();
  const auto after = order();
  EXPECT_EQ(std::count(after.begin(), after.end(), win->number()), 0);
  EXPECT_EQ(ow::root_layer_of(win->number()), nullptr);
  glass->close();
}

// Tests install a new world per case while the process's windows live on; a number that world gave
// to another application's window stays that window's, whatever ours does.
TEST_F(OwnWindows, AWindowFromAnEarlierWorldLeavesAnotherApplicationsWindowWithItsNumberAlone) {
  auto win = ow::create({0, 0, 1440, 900}, 0, 2, false);
  win->order(ow::Order::Above, 0);
  const auto earlier = win->number();
  world::reset();
  const platform::Rect panel_bounds{120, 100, 320, 200};
  const auto [panel, safari] = world::change([&](world::World& w) {
    world::Window p;
    p.owner = world::find_window(w, 1003)->owner;
    p.bounds = panel_bounds;
    p.title = "Panel";
    return std::pair{world::add_window(w, p), p.owner};
  });
  ASSERT_EQ(panel, earlier) << "the new world hands out the number again";
  EXPECT_FALSE(win->is_visible()) << "the other window is not ours";
  win->set_frame({0, 0, 1440, 900}, false);

  win->order(ow::Order::Above, 1003);
  EXPECT_NE(win->number(), panel);
  EXPECT_EQ(entry(win->number()).owner, platform::process::self());
  EXPECT_EQ(entry(win->number()).bounds, (platform::Rect{0, 0, 1440, 900}));
  EXPECT_TRUE(ow::record_of(win->number()));
  EXPECT_FALSE(ow::record_of(panel));
  auto stack = order();
  EXPECT_EQ(std::count(stack.begin(), stack.end(), panel), 1);
  EXPECT_EQ(*std::next(std::find(stack.begin(), stack.end(), win->number())), 1003u);
  EXPECT_LT(std::find(stack.begin(), stack.end(), panel), std::find(stack.begin(), stack.end(), win->number()))
      << "the panel keeps its place in front";
  win->set_frame({10, 10, 100, 100}, false);
  win->order_out();
  win->close();
  const auto left = entry(panel);
  EXPECT_EQ(left.owner, safari);
  EXPECT_EQ(left.bounds, panel_bounds);
  EXPECT_TRUE(left.on_screen);
  EXPECT_EQ(left.title, "Panel");
}

TEST_F(OwnWindows, TheLayersOpShowsTheTreeWithMasksPathsAndColours) {
  auto win = ow::create({0, 0, 1440, 900}, 0, 2, false);
  auto root = win->root_layer();
  auto shape = ly::Layer::make(ly::Kind::Shape);
  auto mask = ly::Layer::make(ly::Kind::Shape);
  auto ring = std::make_shared<const ly::Path>(ly::Path().move_to(0, 0).line_to(10, 0).close());
  {
    ly::Transaction frame(true);
    shape->set("anchorPoint", ly::Vec2{0, 0});
    shape->set_frame({5, 6, 7, 8});
    shape->set("strokeColor", ly::Color{1, 0.5, 0, 0.25});
    shape->set("fillColor", std::monostate{});
    shape->set("path", std::make_shared<const ly::Path>(ly::Path::stroked(ring, 5, ly::LineCap::Round, ly::LineJoin::Round, 10)));
    shape->set_mask(mask);
    root->add_sublayer(shape);
  }
  const auto implicit = ly::implicit_changes();
  shape->set("opacity", 0.5);
  EXPECT_EQ(ly::implicit_changes(), implicit + 1) << "a change outside a transaction would animate";

  const auto reply = json::parse(platform::sim::control::answer(fmt::format(R"({{"op": "layers", "window": {}}})", win->number())));
  const auto& layer = reply.at("ok").at("root").at("sublayers").at(0);
  EXPECT_EQ(layer.at("kind"), "shape");
  EXPECT_EQ(layer.at("position"), json::array({5.0, 6.0}));
  EXPECT_EQ(layer.at("bounds"), json::array({0.0, 0.0, 7.0, 8.0}));
  EXPECT_EQ(layer.at("strokeColor"), json::array({1.0, 0.5, 0.0, 0.25}));
  EXPECT_EQ(layer.at("fillColor"), nullptr);
  EXPECT_EQ(layer.at("mask").at("kind"), "shape");
  const auto& stroke = layer.at("path").at(0).at("stroke");
  EXPECT_EQ(stroke.at("width"), 5.0);
  EXPECT_EQ(stroke.at("cap"), "round");
  EXPECT_EQ(stroke.at("path").size(), 3u);

  // The world lists it under this process's pid at layer 0.
  const auto listed = json::parse(platform::sim::control::answer(R"({"op": "world"})"));
  const auto& windows = listed.at("ok").at("windows");
  const auto own = std::find_if(windows.begin(), windows.end(), [&](const json& w) { return w.at("window") == win->number(); });
  ASSERT_NE(own, windows.end());
  EXPECT_EQ(own->at("pid"), platform::process::self());
  EXPECT_EQ(own->at("layer"), 0);
  win->close();
}

}  // namespace
