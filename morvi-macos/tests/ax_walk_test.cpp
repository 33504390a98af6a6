// Observing the default desktop in-process through the walker: node order and contents, stable
// ids across observations, the default, whole and query scopes on a web page, the screen's roots
// and caps, enablement and the retry.
#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <map>
#include <memory>
#include <set>

#include "macos/ax/observe.h"
#include "macos/ax/windows.h"
#include "model/epochs.h"
#include "platform/ax.h"
#include "platform/clock.h"
#include "platform/faults.h"
#include "platform/scene.h"
#include "platform/world.h"
#include "support/ticker.h"

namespace {

using namespace std::chrono_literals;
using json = nlohmann::json;
namespace ax = macos::ax;
namespace psa = platform::sim::ax;

using testing_support::Ticker;

const ax::Scope DEFAULT{ax::Scope::Default{}};
const ax::Scope WHOLE{ax::Scope::Whole{}};

class AxWalk : public ::testing::Test {
 protected:
  void SetUp() override {
    clock_ = platform::clock::install_manual(platform::clock::Instant{} + 1h);
    platform::world::install(platform::scene::default_world());
    handles_ = psa::live_elements();
    std::lock_guard lock(ax::ENABLED_PROCESSES().mutex);
    ax::ENABLED_PROCESSES().started.clear();
  }
  void TearDown() override {
    epochs_.reset();
    platform::world::reset();
    EXPECT_EQ(psa::live_elements(), handles_) << "element handles left alive";
    platform::clock::uninstall_manual();
  }

  static model::Target window(std::string_view title) {
    auto listed = macos::windows::on_screen();
    EXPECT_TRUE(listed);
    for (const auto& w : *listed)
      if (w.title == title)
        return model::Target{w.pid, macos::windows::process_started_at_ms(w.pid).value_or(0), w.number, w.bounds};
    ADD_FAILURE() << "no window " << title;
    return {};
  }

  // Observes and publishes, as an observation does.
  Result<ax::Observed> observe(const model::Surface& surface, const ax::Scope& scope = DEFAULT) {
    auto got = ax::observe(surface, epochs_, scope);
    if (got) epochs_->publish(got->surface, got->elements, &got->tree);
    return got;
  }
  ax::Observed observed(const model::Surface& surface, const ax::Scope& scope = DEFAULT) {
    auto got = observe(surface, scope);
    EXPECT_TRUE(got) << (got ? "" : got.error().context);
    return got ? std::move(*got) : ax::Observed{surface, {}, nullptr};
  }

  std::shared_ptr<platform::clock::Manual> clock_;
  std::shared_ptr<model::Epochs> epochs_ = std::make_shared<model::Epochs>();
  std::int64_t handles_ = 0;
};

// Fails unless every node follows its parent's earlier nodes as in a pre-order listing.
void expect_depth_first(const std::vector<model::Node>& nodes) {
  std::vector<std::uint64_t> chain;
  for (const auto& n : nodes) {
    while (!chain.empty() && (!n.parent_id || chain.back() != *n.parent_id)) chain.pop_back();
    if (n.parent_id) {
      ASSERT_FALSE(chain.empty()) << "node " << n.id << " is not below its parent's subtree";
    }
    chain.push_back(n.id);
  }
}

const model::Node* labelled(const model::Tree& tree, std::string_view label) {
  for (const auto& n : tree.nodes)
    if (n.label == label) return &n;
  return nullptr;
}

// The control socket's tree in pre-order: raw role, title, text value, frame less the origin, focus.
void flatten(const json& e, double x, double y, std::vector<json>& out) {
  json row{{"role", e["role"]}, {"label", e.value("title", e.value("description", json()))}};
  if (e.contains("value")) row["value"] = e["value"].is_string() ? e["value"] : json(e["value"].dump());
  if (e.contains("frame")) {
    const auto& f = e["frame"];
    row["bounds"] = {f[0].get<double>() - x, f[1].get<double>() - y, f[2], f[3]};
  }
  row["focused"] = e.value("focused", false);
  out.push_back(row);
  for (const auto& c : e.value("children", json::array())) flatten(c, x, y, out);
}

json row_of(const model::Node& n) {
  json row{{"role", n.raw_role.value_or("")}, {"label", n.label ? json(*n.label) : json()}};
  if (n.value) row["value"] = *n.value;
  if (n.point_bounds)
    row["bounds"] = {n.point_bounds->x, n.point_bounds->y, n.point_bounds->width, n.point_bounds->height};
  row["focused"] = n.focused.value_or(false);
  return row;
}

TEST_F(AxWalk, WindowIsWalkedDepthFirstInTheApplicationsOrderThenItsMenuBar) {
  const auto target = window("Untitled");
  const auto got = observed(model::Surface::window(target), WHOLE);
  const auto& nodes = got.tree.nodes;
  expect_depth_first(nodes);
  EXPECT_TRUE(got.tree.complete);

  // The window's subtree is the application's own tree, node for node.
  std::vector<json> expected;
  flatten(*psa::tree_json(target.window_id), target.bounds.x, target.bounds.y, expected);
  std::vector<json> walked;
  for (const auto& n : nodes) {
    if (n.raw_role == "AXMenuBar") break;
    walked.push_back(row_of(n));
  }
  EXPECT_EQ(json(walked), json(expected));

  // Then the menu bar, a root of its own, whose closed items have no children.
  const auto bar = std::ranges::find_if(nodes, [](const auto& n) { return n.raw_role == "AXMenuBar"; });
  ASSERT_NE(bar, nodes.end());
  EXPECT_FALSE(bar->parent_id);
  std::vector<std::string> items;
  for (auto it = bar + 1; it != nodes.end(); ++it) {
    EXPECT_EQ(it->parent_id, bar->id) << "a closed menu has no children in the tree";
    items.push_back(it->label.value_or(""));
  }
  EXPECT_EQ(items, (std::vector<std::string>{"Apple", "TextEdit", "File", "Edit"}));

  // Eleven keys, short roles, one focused node.
  int focused = 0;
  for (const auto& n : nodes) {
    EXPECT_EQ(model::to_json(n).size(), 11u);
    focused += n.focused.value_or(false);
  }
  EXPECT_EQ(focused, 1);
  EXPECT_EQ(labelled(got.tree, "Font")->role, "popup_button");
  EXPECT_EQ(labelled(got.tree, "Wrap")->value, "1");
  EXPECT_EQ(nodes.front().point_bounds, (model::Bounds{0, 0, 640, 480}));
}

// A closed menu stays unexpanded even when reading whether it is open fails: nothing of the tree
// is lost, so the tree stays complete.
TEST_F(AxWalk, ClosedMenuWhoseSelectionCannotBeReadIsNotExpanded) {
  const auto target = window("Untitled");
  const auto file = psa::find(target.pid, "AXMenuBarItem", "File");
  ASSERT_TRUE(file);
  psa::Knob broken;
  broken.batch_length_delta = 1;
  ASSERT_TRUE(psa::set_knob(target.pid, *file, "AXSelected", broken));
  const auto got = observed(model::Surface::window(target));
  EXPECT_TRUE(got.tree.complete);
  EXPECT_FALSE(got.tree.truncation);
  const auto* item = labelled(got.tree, "File");
  ASSERT_TRUE(item);
  EXPECT_FALSE(std::ranges::any_of(got.tree.nodes, [&](const auto& n) { return n.parent_id == item->id; }));
}

TEST_F(AxWalk, IdsStayForAnUnchangedOrMovedWindowAndAreNeverReused) {
  const auto target = window("Untitled");
  const auto first = observed(model::Surface::window(target));
  ASSERT_FALSE(first.tree.nodes.empty());
  std::set<std::uint64_t> ids;
  for (std::size_t i = 0; i < first.tree.nodes.size(); ++i) ids.insert(first.tree.nodes[i].id);
  EXPECT_EQ(*ids.begin(), 0u) << "a process's first observation numbers from 0";
  EXPECT_EQ(*ids.rbegin(), ids.size() - 1);
  EXPECT_FALSE(first.tree.diff.base);

  const auto second = observed(model::Surface::window(target));
  EXPECT_EQ(second.tree.nodes, first.tree.nodes);
  EXPECT_EQ(second.tree.diff, (model::Diff{1, {}, {}, {}}));

  const auto other = observed(model::Surface::window(window("Notes")));
  ASSERT_FALSE(other.tree.nodes.empty());
  for (const auto& n : other.tree.nodes) EXPECT_GT(n.id, *ids.rbegin());

  // A moved window keeps its ids; the surface carries the new position.
  platform::world::change([&](platform::world::World& w) {
    platform::world::set_bounds(w, target.window_id, platform::Rect{300, 200, 640, 480});
  });
  auto moved = target;
  moved.bounds.x = 300;
  moved.bounds.y = 200;
  const auto third = observed(model::Surface::window(moved));
  EXPECT_EQ(third.surface, model::Surface::window(moved));
  ASSERT_EQ(third.tree.nodes.size(), first.tree.nodes.size());
  for (std::size_t i = 0; i < first.tree.nodes.size(); ++i) EXPECT_EQ(third.tree.nodes[i].id, first.tree.nodes[i].id);
  EXPECT_EQ(third.tree.nodes.front().point_bounds, (model::Bounds{0, 0, 640, 480}));
}

TEST_F(AxWalk, FarWebContentIsLeftOutByDefaultAndListedWhole) {
  const auto surface = model::Surface::window(window("Start Page"));
  const auto near = observed(surface);
  EXPECT_TRUE(near.tree.offscreen);
  EXPECT_TRUE(near.tree.complete);
  EXPECT_TRUE(labelled(near.tree, "Favourite 1"));
  EXPECT_FALSE(labelled(near.tree, "Archive 40")) << "far below the window";

  const auto whole = observed(surface, WHOLE);
  EXPECT_FALSE(whole.tree.offscreen);
  // The window's subtree holds every element of the application's tree, role for role.
  std::map<std::string, int> walked, held;
  for (const auto& n : whole.tree.nodes) {
    if (n.raw_role == "AXMenuBar") break;
    ++walked[n.raw_role.value_or("")];
  }
  std::vector<json> rows;
  flatten(*psa::tree_json(surface.target()->window_id), 0, 0, rows);
  for (const auto& r : rows) ++held[r["role"].get<std::string>()];
  EXPECT_EQ(walked, held);
  EXPECT_TRUE(whole.tree.complete);
  ASSERT_TRUE(labelled(whole.tree, "Archive 40"));
  EXPECT_GT(whole.tree.nodes.size(), near.tree.nodes.size());
  expect_depth_first(whole.tree.nodes);
}

TEST_F(AxWalk, QueryAttachesMatchesWithTheirChainsAndContext) {
  const auto surface = model::Surface::window(window("Start Page"));
  const auto whole = observed(surface, WHOLE);
  const auto area = std::ranges::find(whole.tree.nodes, std::optional<std::string>("AXWebArea"), &model::Node::raw_role);
  ASSERT_NE(area, whole.tree.nodes.end());

  const auto bare = observed(surface, ax::Scope{ax::Scope::Query{"archive 17", 0}});
  expect_depth_first(bare.tree.nodes);
  EXPECT_TRUE(bare.tree.complete);
  // Below the web area only the match and its text.
  std::vector<std::string> web;
  std::set<std::uint64_t> inside{area->id};
  for (const auto& n : bare.tree.nodes)
    if (n.parent_id && inside.contains(*n.parent_id)) {
      inside.insert(n.id);
      web.push_back(n.raw_role.value_or("") + ":" + n.label.value_or(n.value.value_or("")));
    }
  EXPECT_EQ(web, (std::vector<std::string>{"AXLink:Archive 17", "AXStaticText:Archive 17"}));
  EXPECT_TRUE(labelled(bare.tree, "Address and search")) << "native controls are walked";
  EXPECT_FALSE(labelled(bare.tree, "Archive 16"));

  const auto wide = observed(surface, ax::Scope{ax::Scope::Query{"archive 17", 1}});
  expect_depth_first(wide.tree.nodes);
  EXPECT_GT(wide.tree.nodes.size(), bare.tree.nodes.size());
  // Surroundings of the match, with the ids they had.
  for (const auto& n : bare.tree.nodes) EXPECT_TRUE(std::ranges::find(wide.tree.nodes, n) != wide.tree.nodes.end());
}

TEST_F(AxWalk, ScreenRootsComeInOrderWithinTheirCaps) {
  const auto got = observed(model::Surface::screen());
  const auto& nodes = got.tree.nodes;
  expect_depth_first(nodes);
  EXPECT_TRUE(got.tree.capped);

  std::vector<std::string> roots;
  std::map<std::uint64_t, std::size_t> depth;
  std::map<std::uint64_t, std::uint64_t> root_of;
  std::map<std::uint64_t, std::size_t> under_root, children;
  for (const auto& n : nodes) {
    if (!n.parent_id) {
      roots.push_back(n.role + ":" + n.label.value_or(""));
      depth[n.id] = 0;
      root_of[n.id] = n.id;
    } else {
      depth[n.id] = depth.at(*n.parent_id) + 1;
      root_of[n.id] = root_of.at(*n.parent_id);
      ++children[*n.parent_id];
    }
    ++under_root[root_of[n.id]];
    EXPECT_LE(depth[n.id], 3u);
  }
  EXPECT_EQ(roots, (std::vector<std::string>{"menu_bar:", "dock:Dock", "window:Untitled", "window:Start Page",
                                             "window:Notes", "window:Downloads", "window:person — -zsh — 80×24",
                                             "window:Settings", "desktop:desktop"}));
  for (const auto& n : nodes) {
    const auto& root = *std::ranges::find(nodes, root_of[n.id], &model::Node::id);
    if (root.role != "window" && root.role != "desktop") continue;
    EXPECT_LE(under_root[root.id], 60u);
    EXPECT_LE(children[n.id], 20u);
  }

  // A query changes nothing on the screen.
  const auto queried = observed(model::Surface::screen(), ax::Scope{ax::Scope::Query{"archive", 1}});
  EXPECT_EQ(queried.tree.nodes, nodes);
}

TEST_F(AxWalk, EnablementIsSetOncePerProcessStart) {
  const auto target = window("Untitled");
  psa::set_app_knobs(target.pid, psa::AppKnobs{.enablement = psa::Enablement::Enhanced});
  const auto since = psa::journal().empty() ? 0 : psa::journal().back().seq;
  const auto writes = [&] {
    std::vector<std::string> names;
    for (const auto& e : psa::journal(since + 1))
      if (e.pid == target.pid) names.push_back(e.name);
    return names;
  };
  const auto first = observed(model::Surface::window(target));
  EXPECT_GT(first.tree.nodes.size(), 1u) << "children show once enabled";
  EXPECT_EQ(writes(), (std::vector<std::string>{"AXManualAccessibility", "AXEnhancedUserInterface"}));
  observed(model::Surface::window(target));
  EXPECT_EQ(writes().size(), 2u) << "the process is recorded";

  // Without a start time nothing is recorded, so every observation enables again.
  {
    platform::faults::Scoped unreadable("bsd_info", platform::faults::Fault::fail(0));
    observed(model::Surface::window(target));
    observed(model::Surface::window(target));
  }
  EXPECT_EQ(writes().size(), 6u);
}

TEST_F(AxWalk, HungApplicationTimesOutAfterTheRetry) {
  Ticker ticker(clock_);
  const auto target = window("Untitled");
  psa::set_behaviour(target.pid, psa::Behaviour{psa::Behaviour::Kind::Hung, {}});
  const auto hung = observe(model::Surface::window(target));
  ASSERT_FALSE(hung);
  EXPECT_EQ(hung.error().code, error::Code::Timeout);
  EXPECT_EQ(hung.error().context, "AXWindows failed with AX error -25204");
  EXPECT_FALSE(hung.error().os_status);

  // A slow application runs out of time after some nodes: a partial tree, not an error.
  const auto safari = window("Start Page");
  psa::set_behaviour(safari.pid, psa::Behaviour{psa::Behaviour::Kind::Slow, 20ms});
  const auto slow = observed(model::Surface::window(safari), WHOLE);
  EXPECT_FALSE(slow.tree.nodes.empty());
  EXPECT_FALSE(slow.tree.complete);
  EXPECT_EQ(slow.tree.truncation,
            (model::Truncation{model::TruncationReason::TimeLimit, "AX lookup and walk exceeded 1500 ms"}));
}

TEST_F(AxWalk, ObservingLeavesThePersonsDesktopAlone) {
  const auto before = platform::world::snapshot();
  observed(model::Surface::window(window("Start Page")), WHOLE);
  observed(model::Surface::window(window("Settings")));
  observed(model::Surface::screen());
  const auto after = platform::world::snapshot();
  EXPECT_EQ(after.front, before.front);
  EXPECT_EQ(after.pointer.x, before.pointer.x);
  EXPECT_EQ(after.pointer.y, before.pointer.y);
  ASSERT_EQ(after.windows.size(), before.windows.size());
  for (std::size_t i = 0; i < after.windows.size(); ++i) EXPECT_EQ(after.windows[i].number, before.windows[i].number);
  EXPECT_EQ(psa::focused_window(before.front), psa::focused_window(after.front));
}

TEST_F(AxWalk, RemovedElementsLeaveAndNewOnesGetFreshIds) {
  const auto target = window("Untitled");
  const auto first = observed(model::Surface::window(target));
  std::uint64_t highest = 0;
  for (const auto& n : first.tree.nodes) highest = std::max(highest, n.id);
  const auto wrap = labelled(first.tree, "Wrap")->id;

  ASSERT_TRUE(psa::destroy(target.pid, *psa::find(target.pid, "AXCheckBox", "Wrap")));
  ASSERT_TRUE(psa::add_element(target.pid, *psa::window_element(target.window_id),
                               json{{"role", "AXButton"}, {"title", "New"}, {"frame", {400, 150, 60, 24}}}));
  const auto second = observed(model::Surface::window(target));
  EXPECT_FALSE(labelled(second.tree, "Wrap"));
  EXPECT_TRUE(second.tree.kept.empty()) << "its parent's children were read whole";
  EXPECT_GT(labelled(second.tree, "New")->id, highest);
  EXPECT_EQ(second.tree.diff.removed, (std::vector<std::uint64_t>{wrap}));
  EXPECT_EQ(second.tree.diff.added, (std::vector<std::uint64_t>{labelled(second.tree, "New")->id}));
  EXPECT_FALSE(second.elements->entries.contains(wrap));
}

TEST_F(AxWalk, EnablementWaitsForTheApplicationToShowItsChildren) {
  Ticker ticker(clock_);
  const auto target = window("Notes");
  psa::set_app_knobs(target.pid, psa::AppKnobs{.enablement = psa::Enablement::Manual, .enable_delay = 200ms});
  const auto got = observed(model::Surface::window(target));
  EXPECT_GT(got.tree.nodes.size(), 1u);
  EXPECT_TRUE(got.tree.complete);
}

}  // namespace
