// The walker's bounds and node rules on small simulated desktops: every limit that cuts a tree
// says so with its exact text, and the window lookup resolves sheets and reports what it cannot
// find.
#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <memory>
#include <string>

#include "macos/ax/observe.h"
#include "macos/ax/windows.h"
#include "model/epochs.h"
#include "platform/ax.h"
#include "platform/clock.h"
#include "platform/scene.h"
#include "platform/world.h"
#include "support/ticker.h"

namespace {

using namespace std::chrono_literals;
using json = nlohmann::json;
namespace ax = macos::ax;
namespace psa = platform::sim::ax;

constexpr pid_t NOTES = 10'000'001;

const ax::Scope DEFAULT{ax::Scope::Default{}};
const ax::Scope WHOLE{ax::Scope::Whole{}};

json window_json(std::uint32_t number, json tree, json bounds = {100, 80, 600, 400}) {
  json w{{"owner", "com.example.notes"}, {"number", number}, {"title", "W" + std::to_string(number)}, {"bounds", bounds}};
  w["tree"] = std::move(tree);
  return w;
}

json repeat(int n, json element) { return json{{"repeat", n}, {"element", std::move(element)}}; }

using testing_support::Ticker;

class AxWalkScene : public ::testing::Test {
 protected:
  void SetUp() override { clock_ = platform::clock::install_manual(platform::clock::Instant{} + 1h); }
  void TearDown() override {
    psa::set_message_hook({});
    epochs_.reset();
    platform::world::reset();
    platform::clock::uninstall_manual();
  }

  void install(json windows) {
    const json scene{{"displays", json::array({{{"id", 1}, {"bounds", {0, 0, 1440, 900}}, {"main", true}}})},
                     {"applications", json::array({{{"name", "Notes"}, {"bundle_id", "com.example.notes"}, {"pid", NOTES}}})},
                     {"windows", std::move(windows)},
                     {"front", "com.example.notes"}};
    auto world = platform::scene::parse(scene.dump(), "walker-scene");
    ASSERT_TRUE(world) << world.error();
    platform::world::install(std::move(*world));
  }
  void install_window(json children) { install(json::array({window_json(1001, {{"children", std::move(children)}})})); }

  static model::Target target(std::uint32_t number) {
    auto listed = macos::windows::on_screen();
    EXPECT_TRUE(listed);
    if (!listed) return {};
    for (const auto& w : *listed)
      if (w.number == number)
        return model::Target{w.pid, macos::windows::process_started_at_ms(w.pid).value_or(0), w.number, w.bounds};
    ADD_FAILURE() << "no window " << number;
    return {};
  }

  Result<ax::Observed> observe(const ax::Scope& scope = DEFAULT, std::uint32_t number = 1001) {
    return ax::observe(model::Surface::window(target(number)), epochs_, scope);
  }
  model::Tree tree(const ax::Scope& scope = DEFAULT) {
    auto got = observe(scope);
    EXPECT_TRUE(got) << (got ? "" : got.error().context);
    return got ? std::move(got->tree) : model::Tree{};
  }

  std::shared_ptr<platform::clock::Manual> clock_;
  std::shared_ptr<model::Epochs> epochs_ = std::make_shared<model::Epochs>();
};

model::Truncation cut(model::TruncationReason reason, std::string context) { return {reason, std::move(context)}; }

TEST_F(AxWalkScene, DefaultScopeStopsAt500NodesAndWholeGoesOn) {
  install_window({{{"role", "AXGroup"}, {"children", {repeat(600, {{"role", "AXStaticText"}, {"value", "Row {i}"}})}}}});
  const auto capped = tree(DEFAULT);
  EXPECT_EQ(capped.nodes.size(), 500u);
  EXPECT_TRUE(capped.capped);
  EXPECT_TRUE(capped.complete);

  const auto whole = tree(WHOLE);
  EXPECT_EQ(whole.nodes.size(), 602u);
  EXPECT_FALSE(whole.capped);
  EXPECT_TRUE(whole.complete);
}

TEST_F(AxWalkScene, TreeLimitsAreReportedWithTheirTexts) {
  // A chain deeper than 64: the nodes at depth 64 are there, their children are not.
  json chain{{"role", "AXStaticText"}, {"value", "bottom"}};
  for (int i = 0; i < 70; ++i) chain = json{{"role", "AXGroup"}, {"children", json::array({chain})}};
  install_window(json::array({chain}));
  auto deep = tree(WHOLE);
  EXPECT_EQ(deep.nodes.size(), 65u);
  EXPECT_FALSE(deep.complete);
  EXPECT_EQ(deep.truncation, cut(model::TruncationReason::DepthLimit, "AX tree exceeded depth 64"));

  // More children than the room left (the JSON budget then ends the walk a little earlier).
  platform::world::reset();
  install_window({{{"role", "AXGroup"}, {"children", {repeat(6000, {{"role", "AXStaticText"}})}}}});
  auto wide = tree(WHOLE);
  EXPECT_LE(wide.nodes.size(), 5000u);
  EXPECT_EQ(wide.truncation, cut(model::TruncationReason::NodeLimit, "AX tree exceeded 5000 nodes"));

  // Node JSON beyond 768 KiB: the walk stops before the node that does not fit.
  platform::world::reset();
  install_window({repeat(300, {{"role", "AXStaticText"}, {"title", std::string(4000, 'x') + "{i}"}})});
  auto large = tree(WHOLE);
  EXPECT_EQ(large.truncation, cut(model::TruncationReason::ResponseLimit, "AX tree exceeded 768 KiB of JSON"));
  std::size_t bytes = 0;
  for (const auto& n : large.nodes) {
    std::string text;
    model::write_compact(text, n);
    bytes += text.size() + 1;
  }
  EXPECT_LE(bytes, 786432u);
  EXPECT_GT(bytes + 4100, 786432u) << "nothing that fits is left out";
}

TEST_F(AxWalkScene, NodeTextsFollowTheRules) {
  std::u16string long_text;
  for (int i = 0; i < 10000; ++i) long_text.push_back(static_cast<char16_t>('a' + i % 26));
  install_window({
      {{"role", "AXStaticText"}, {"title", std::string(4095, 't') + "\u00e9" + std::string(903, 't')}},
      {{"role", "AXTextArea"}, {"visible_range", {5000, 100}}},
      {{"role", "AXTextField"}, {"subrole", "AXSecureTextField"}, {"value", "hunter2"}, {"children", {{{"role", "AXButton"}, {"title", "Show"}}}}},
      {{"role", "AXButton"}, {"title", ""}, {"description", "Close"}},
      {{"role", "AXButton"}},
  });
  const auto area = psa::find(NOTES, "AXTextArea");
  ASSERT_TRUE(area);
  psa::set_attribute(NOTES, *area, "AXValue", platform::ax::string(long_text));

  const auto got = tree(WHOLE);
  ASSERT_EQ(got.nodes.size(), 7u);
  EXPECT_EQ(got.nodes[1].label, std::string(4095, 't')) << "cut before the character that does not fit";
  EXPECT_EQ(got.truncation, cut(model::TruncationReason::TextLimit, "AXTitle exceeded 4096 UTF-8 bytes"));
  std::string visible;
  for (int i = 5000; i < 5100; ++i) visible.push_back(static_cast<char>('a' + i % 26));
  EXPECT_EQ(got.nodes[2].value, visible);
  EXPECT_EQ(got.nodes[3].raw_role, "AXTextField");
  EXPECT_FALSE(got.nodes[3].value) << "secure text never enters a node";
  EXPECT_EQ(got.nodes[4].label, "Show") << "its children are still listed";
  EXPECT_EQ(got.nodes[5].label, "Close");
  EXPECT_FALSE(got.nodes[6].label);
}

TEST_F(AxWalkScene, VanishedElementsAreSkippedAndRevokedPermissionFailsTheWalk) {
  install_window({{{"role", "AXButton"}, {"title", "A"}}, {{"role", "AXButton"}, {"title", "B"}},
                  {{"role", "AXButton"}, {"title", "C"}}});
  const auto b = *psa::find(NOTES, "AXButton", "B");
  bool gone = false;
  psa::set_message_hook([&](const psa::Message& m) {
    if (m.token == b && !gone) gone = psa::destroy(NOTES, b);  // gone between listing and reading
  });
  const auto got = tree(WHOLE);
  psa::set_message_hook({});
  EXPECT_TRUE(gone);
  ASSERT_EQ(got.nodes.size(), 3u);
  EXPECT_EQ(got.nodes[2].label, "C");
  EXPECT_TRUE(got.complete);

  const auto c = *psa::find(NOTES, "AXButton", "C");
  psa::set_message_hook([&](const psa::Message& m) {
    if (m.token == c) platform::world::change([](platform::world::World& w) { w.permissions.accessibility = false; });
  });
  const auto denied = observe(WHOLE);
  ASSERT_FALSE(denied);
  EXPECT_EQ(denied.error().code, error::Code::PermissionDenied);
}

TEST_F(AxWalkScene, WindowLookupResolvesSheetsAndSaysWhatItCannotFind) {
  json many = {{"role", "AXGroup"}, {"children", {repeat(6000, {{"role", "AXStaticText"}, {"value", "x"}})}}};
  install(json::array({
      window_json(1001, {{"children", {{{"role", "AXSheet"}, {"window", 1002}, {"children", {{{"role", "AXButton"}, {"title", "OK"}}}}}}}}),
      window_json(1002, nullptr, {150, 120, 300, 200}),
      window_json(1003, nullptr, {700, 80, 300, 200}),
  }));
  // A sheet's own number observes the window that holds it.
  const auto sheet = observe(WHOLE, 1002);
  ASSERT_TRUE(sheet) << sheet.error().context;
  EXPECT_EQ(sheet->surface, model::Surface::window(target(1001)));
  EXPECT_EQ(sheet->tree.nodes.front().raw_role, "AXWindow");

  const auto none = observe(WHOLE, 1003);
  ASSERT_FALSE(none);
  EXPECT_EQ(none.error().code, error::Code::AccessibilityFailed);
  EXPECT_EQ(none.error().context, "No AX window matches the requested window id");

  platform::world::reset();
  install(json::array({window_json(1001, {{"children", {many}}}), window_json(1003, nullptr, {700, 80, 300, 200})}));
  const auto exhausted = observe(WHOLE, 1003);
  ASSERT_FALSE(exhausted);
  EXPECT_EQ(exhausted.error().context, "AX window lookup exceeded the element limit");
}

TEST_F(AxWalkScene, QueryWalksAnUnsearchableWebAreaAndSearchesTheOneInside) {
  install_window(json::parse(R"([
    {"role": "AXWebArea", "title": "Outer", "searchable": false, "children": [
      {"role": "AXStaticText", "value": "hello outer"},
      {"role": "AXWebArea", "title": "Inner", "children": [
        {"role": "AXGroup", "children": [{"role": "AXLink", "title": "hello link"}]},
        {"role": "AXStaticText", "value": "other"}]}]}])"));
  const auto got = tree(ax::Scope{ax::Scope::Query{"Hello", 0}});
  std::vector<std::string> rows;
  for (const auto& n : got.nodes) rows.push_back(n.raw_role.value_or("") + ":" + n.label.value_or(n.value.value_or("")));
  EXPECT_EQ(rows, (std::vector<std::string>{"AXWindow:W1001", "AXWebArea:Outer", "AXStaticText:hello outer",
                                            "AXWebArea:Inner", "AXGroup:", "AXLink:hello link"}));
  EXPECT_TRUE(got.complete);
  EXPECT_FALSE(got.truncation);
}

TEST_F(AxWalkScene, QueryContextStopsAtLargeSubtrees) {
  install_window(json::parse(R"([
    {"role": "AXWebArea", "title": "Page", "children": [
      {"role": "AXGroup", "children": [
        {"role": "AXLink", "title": "needle", "children": [{"repeat": 50, "element": {"role": "AXStaticText", "value": "part {i}"}}]},
        {"role": "AXStaticText", "value": "beside"}]}]}])"));
  const auto got = tree(ax::Scope{ax::Scope::Query{"NEEDLE", 3}});
  std::size_t parts = 0;
  for (const auto& n : got.nodes) {
    parts += n.value && n.value->starts_with("part ");
    EXPECT_NE(n.value, "beside") << "the match's own subtree is already too large to climb";
  }
  EXPECT_EQ(parts, 40u) << "41 counted nodes of the match's subtree, the match among them";
  EXPECT_TRUE(got.complete);
}

TEST_F(AxWalkScene, SearchWithTheMostMatchesSaysSo) {
  json group{{"role", "AXGroup"}, {"children", {repeat(5000, {{"role", "AXStaticText"}, {"value", "m"}})}}};
  install_window({{{"role", "AXWebArea"}, {"title", "Page"}, {"children", {group}}}});
  const auto got = tree(ax::Scope{ax::Scope::Query{"m", 0}});
  EXPECT_EQ(got.truncation, cut(model::TruncationReason::NodeLimit, "AX search returned 5000 matches"));
  EXPECT_GT(got.nodes.size(), 1000u) << "matches are still attached within the other limits";
}

TEST_F(AxWalkScene, TimeOutBeforeTheFirstNodeIsRetriedWithTheLongerBudget) {
  install(json::array({window_json(1001, {{"children", {repeat(60, {{"role", "AXGroup"}})}}}),
                       window_json(1002, nullptr, {700, 80, 300, 200})}));
  Ticker ticker(clock_);
  // Just under the per-message cap: the window search runs out of time, message by message.
  psa::set_behaviour(NOTES, psa::Behaviour{psa::Behaviour::Kind::Slow, 95ms});
  const auto got = observe(WHOLE, 1002);
  ASSERT_FALSE(got);
  EXPECT_EQ(got.error().code, error::Code::Timeout);
  EXPECT_EQ(got.error().context, "AX lookup and walk exceeded 3000 ms");
}

TEST_F(AxWalkScene, ScreenWithMoreWindowsThanItExaminesIsCapped) {
  json windows = json::array();
  for (int i = 0; i < 300; ++i)
    windows.push_back(window_json(2000 + i, {{"children", {{{"role", "AXButton"}, {"title", "B"}}}}},
                                  {10 + i, 30 + i, 200, 100}));
  install(std::move(windows));
  auto got = ax::observe(model::Surface::screen(), epochs_, DEFAULT);
  ASSERT_TRUE(got) << got.error().context;
  EXPECT_TRUE(got->tree.capped);
  std::vector<std::string> roots;
  for (const auto& n : got->tree.nodes)
    if (!n.parent_id) roots.push_back(n.label.value_or(""));
  EXPECT_EQ(roots, (std::vector<std::string>{"W2000", "W2001", "W2002", "W2003", "W2004", "W2005", "W2006", "W2007"}))
      << "eight windows, front to back, without a Dock, a desktop or a front menu bar";
}

TEST_F(AxWalkScene, TablesListTheirVisibleRowsByDefault) {
  install_window(json::parse(R"([
    {"role": "AXScrollArea", "frame": [100, 80, 600, 100], "children": [
      {"role": "AXTable", "frame": [100, 80, 600, 400], "children": [
        {"repeat": 10, "step": [0, 40], "element": {"role": "AXRow", "title": "Row {i}", "frame": [100, 80, 600, 40]}}]}]}])"));
  const auto rows = [](const model::Tree& t) {
    return std::ranges::count(t.nodes, std::optional<std::string>("AXRow"), &model::Node::raw_role);
  };
  const auto visible = tree(DEFAULT);
  EXPECT_EQ(rows(visible), 3);
  EXPECT_TRUE(visible.offscreen);
  EXPECT_TRUE(visible.complete);
  const auto whole = tree(WHOLE);
  EXPECT_EQ(rows(whole), 10);
  EXPECT_FALSE(whole.offscreen);
}

}  // namespace
