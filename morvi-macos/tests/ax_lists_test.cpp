// Element lists of a bounded read and the pop-ups a window lookup hands the walk, on a small
// simulated desktop.
#include <gtest/gtest.h>

#include <chrono>
#include <memory>

#include "macos/ax/observe.h"
#include "macos/ax/walk.h"
#include "macos/ax/windows.h"
#include "model/epochs.h"
#include "platform/ax.h"
#include "platform/clock.h"
#include "platform/scene.h"
#include "platform/world.h"
#include "support/sim_scene.h"

namespace {

using namespace std::chrono_literals;
using json = nlohmann::json;
namespace ax = macos::ax;
namespace pax = platform::ax;
namespace psa = platform::sim::ax;

constexpr pid_t NOTES = 10'000'001;

constexpr const char* SCENE = R"({
  "displays": [{"id": 1, "bounds": [0, 0, 1440, 900], "main": true}],
  "applications": [{"name": "Notes", "bundle_id": "com.example.notes", "pid": 10000001,
                    "children": [{"role": "AXMenu", "title": "Context", "children": [{"role": "AXMenuItem", "title": "Copy"}]}]}],
  "windows": [
    {"owner": "com.example.notes", "number": 1001, "title": "Front", "bounds": [100, 80, 600, 400], "tree": {"children": [
      {"repeat": 25, "element": {"role": "AXSheet", "title": "Sheet {i}"}},
      {"role": "AXGroup", "title": "Many", "children": [{"repeat": 300, "element": {"role": "AXStaticText", "value": "Row {i}"}}]}]}},
    {"owner": "com.example.notes", "number": 1002, "title": "Back", "bounds": [700, 80, 300, 300],
     "tree": {"children": [{"role": "AXButton", "title": "B"}]}}],
  "front": "com.example.notes"
})";

class AxLists : public testing_support::SimScene {
 protected:
  void SetUp() override {
    open_scene(SCENE, "ax-lists");
    walk_ = ax::Walk::open(1500);  // on the manual clock
  }
  void TearDown() override {
    psa::set_message_hook({});
    close_scene();
  }

  static ax::Element element(std::string_view role, std::string_view title = {}) {
    return ax::Element::checked(psa::element(NOTES, psa::find(NOTES, role, title).value())).value();
  }

  ax::Walk walk_;
};

// Handles on the group's rows: the first `n` of them, from `first` on.
pax::Ref rows(int first, int n) {
  std::vector<pax::Ref> out;
  const auto group = psa::find(NOTES, "AXGroup", "Many").value();
  for (int i = 0; i < n; ++i) out.push_back(psa::element(NOTES, group + 1 + static_cast<psa::Token>(first + i)));
  return pax::array(std::move(out));
}

TEST_F(AxLists, ListingCountsFirstAndTakesOnlyWhatTheLimitLetsIn) {
  const auto many = element("AXGroup", "Many");
  int fetches = 0;
  psa::set_message_hook([&](const psa::Message& m) { fetches += m.call == "copy_attribute_values"; });

  auto capped = walk_.listing(many, "AXChildren", 256);
  ASSERT_TRUE(capped && *capped);
  EXPECT_EQ((*capped)->elements.size(), 256u);
  EXPECT_TRUE((*capped)->truncated);
  auto none = walk_.listing(many, "AXChildren", 0);
  ASSERT_TRUE(none && *none);
  EXPECT_TRUE((*none)->elements.empty());
  EXPECT_TRUE((*none)->truncated);
  EXPECT_EQ(fetches, 1) << "a limit of 0 fetches no values";

  psa::set_knob(NOTES, psa::find(NOTES, "AXGroup", "Many").value(), "AXChildren", psa::Knob{.status = pax::FAILURE});
  auto unavailable = walk_.listing(many, "AXChildren", 256);
  ASSERT_TRUE(unavailable);
  EXPECT_FALSE(*unavailable);
  auto empty = walk_.children(many, "AXChildren", 256);
  ASSERT_TRUE(empty);
  EXPECT_TRUE(empty->elements.empty());
  EXPECT_FALSE(empty->truncated);

  psa::set_knob(NOTES, psa::find(NOTES, "AXGroup", "Many").value(), "AXChildren", psa::Knob{.count = -1});
  auto negative = walk_.listing(many, "AXChildren", 256);
  ASSERT_FALSE(negative);
  EXPECT_EQ(negative.error().context, "AX returned a negative element count: AXChildren");
}

TEST_F(AxLists, ListingOfPrefersVisibleChildrenOnlyForLongLists) {
  const auto sheets = ax::Answer::value(pax::array({psa::element(NOTES, psa::find(NOTES, "AXSheet", "Sheet 1").value())}));
  {
    const std::vector<ax::Answer> answers{ax::Answer::value(rows(0, 150)), sheets, ax::Answer::value(rows(10, 40))};
    auto got = ax::Walk::listing_of(answers, true);
    ASSERT_TRUE(got);
    EXPECT_TRUE(got->visible_only);
    EXPECT_EQ(got->elements.size(), 41u);
    EXPECT_EQ(psa::identity(got->elements[1].ref())->second, psa::identity(pax::array_at(rows(10, 1), 0))->second);
  }
  {
    const std::vector<ax::Answer> answers{ax::Answer::value(rows(0, 100)), sheets, ax::Answer::value(rows(90, 20))};
    auto got = ax::Walk::listing_of(answers, true);
    ASSERT_TRUE(got);
    EXPECT_FALSE(got->visible_only);
    EXPECT_EQ(got->elements.size(), 111u) << "the sheet, the children, then the visible ones not yet listed";
  }
  {
    const std::vector<ax::Answer> answers{ax::Answer::error(pax::FAILURE)};
    auto got = ax::Walk::listing_of(answers, false);
    ASSERT_TRUE(got);
    EXPECT_TRUE(got->failed);
    EXPECT_TRUE(got->elements.empty());
  }
  {
    const std::vector<ax::Answer> answers{ax::Answer::value(pax::array({pax::Ref()}))};
    auto got = ax::Walk::listing_of(answers, false);
    ASSERT_FALSE(got);
    EXPECT_EQ(got.error().context, "AX returned a null array entry: AXChildren");
  }
}

TEST_F(AxLists, BoundedListingNeverPassesTwenty) {
  auto got = walk_.bounded_listing(element("AXWindow", "Front"));
  ASSERT_TRUE(got);
  EXPECT_EQ(got->elements.size(), 20u);
  EXPECT_TRUE(got->truncated);
  EXPECT_FALSE(got->failed);
}

TEST_F(AxLists, PopupsGoWithTheFocusedWindowOnly) {
  auto epochs = std::make_shared<model::Epochs>();
  const auto observe = [&](std::uint32_t number) {
    for (const auto& w : macos::windows::on_screen().value_or(std::vector<macos::windows::WindowInfo>{}))
      if (w.number == number) {
        model::Target t{w.pid, macos::windows::process_started_at_ms(w.pid).value_or(0), w.number, w.bounds};
        return ax::observe(model::Surface::window(t), epochs, ax::Scope{ax::Scope::Default{}});
      }
    return Result<ax::Observed>(std::unexpected(error::Error(error::Code::Internal, "no window")));
  };
  auto front = observe(1001);
  ASSERT_TRUE(front) << front.error().context;
  const auto& nodes = front->tree.nodes;
  ASSERT_GT(nodes.size(), 1u);
  EXPECT_EQ(nodes[1].label, "Context") << "the application's menu comes first under the window";
  EXPECT_EQ(nodes[1].parent_id, nodes[0].id);

  auto back = observe(1002);
  ASSERT_TRUE(back) << back.error().context;
  for (const auto& n : back->tree.nodes) EXPECT_NE(n.label, "Context");
}

}  // namespace
