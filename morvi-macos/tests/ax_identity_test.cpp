// Stable node identity across observations, on simulated windows. The traversal itself is built
// elsewhere; a small breadth-first walk here drives the identity steps the way it does (carry,
// identify, node id, add, revalidate, keep, ledger, publish).
#include "macos/ax/pass.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <deque>
#include <limits>
#include <memory>

#include "macos/ax/live.h"
#include "macos/ax/rules.h"
#include "model/epochs.h"
#include "platform/ax.h"
#include "platform/clock.h"
#include "platform/scene.h"
#include "platform/world.h"
#include "support/sim_scene.h"
#include "support/ticker.h"

namespace {

using namespace std::chrono_literals;
using macos::ax::Element;
using macos::ax::Elements;
using macos::ax::Entry;
using macos::ax::Identity;
using macos::ax::Live;
using macos::ax::NodeId;
using macos::ax::Pass;
using macos::ax::Scope;
namespace pax = platform::ax;
namespace psa = platform::sim::ax;

constexpr pid_t NOTES = 10'000'001;

constexpr const char* SCENE = R"({
  "displays": [{"id": 1, "bounds": [0, 0, 1440, 900], "main": true}],
  "applications": [{"name": "Notes", "bundle_id": "com.example.notes", "pid": 10000001}],
  "windows": [
    {"owner": "com.example.notes", "number": 1001, "title": "Doc", "bounds": [100, 80, 600, 400],
     "tree": {"children": [
       {"role": "AXToolbar", "children": [{"role": "AXButton", "title": "A"}, {"role": "AXButton", "title": "B"}]},
       {"role": "AXList", "title": "List", "children": [
         {"repeat": 10, "element": {"role": "AXStaticText", "title": "Row {i}"}}]},
       {"role": "AXMenuBarItem", "title": "Edit", "children": [
         {"role": "AXMenu", "children": [{"role": "AXMenuItem", "title": "Undo"}]}]}]}}],
  "front": "com.example.notes"
})";

using testing_support::Ticker;

struct OtherLedger final : model::ElementLedger {
  std::optional<model::ElementRef> element(std::size_t) const override { return std::nullopt; }
  std::any as_any() const override { return static_cast<const OtherLedger*>(this); }
};

// How the small walk below treats the window.
struct Options {
  Scope scope{Scope::Default{}};
  std::size_t list_rows = 100;  // rows of "List" that are listed (the rest count as scrolled away)
  bool open_menus = true;       // expand menu bar items
  std::function<void()> before_revalidation{};
};

struct Observed {
  model::Tree tree;
  std::shared_ptr<const Elements> ledger;
  std::uint64_t epoch = 0;
  std::map<std::string, NodeId> ids;  // by label
};

class AxIdentity : public testing_support::SimScene {
 protected:
  void SetUp() override {
    open_scene(SCENE, "ax-identity");
  }
  void TearDown() override {
    psa::set_message_hook({});
    epochs_.reset();
    close_scene();
  }

  static psa::Token token(std::string_view role, std::string_view title = {}) {
    const auto found = psa::find(NOTES, role, title);
    EXPECT_TRUE(found) << role << " " << title;
    return found.value_or(0);
  }
  static Element element(std::string_view role, std::string_view title = {}) {
    return *Element::checked(psa::element(NOTES, token(role, title)));
  }
  static Element window() { return *Element::checked(psa::element(NOTES, *psa::window_element(1001))); }
  static Element application() { return *Element::checked(pax::create_application(NOTES)); }
  static model::Surface surface() {
    return model::Surface::window(model::Target{NOTES, 1, 1001, model::Bounds{100, 80, 600, 400}});
  }

  Pass start(const Options& options) const {
    Pass pass;
    pass.epochs = epochs_;
    pass.walk = macos::ax::Walk::open(1500);
    pass.application = application();
    pass.default_scope = options.scope.is_default();
    pass.carry(surface(), options.scope);
    return pass;
  }

  // Observes the window: breadth first from its element, one node per element.
  Observed observe(const Options& options = {}) {
    Pass pass = start(options);
    std::deque<std::pair<Element, std::optional<NodeId>>> queue;
    queue.emplace_back(window(), std::nullopt);
    while (!queue.empty()) {
      auto [element, parent] = std::move(queue.front());
      queue.pop_front();
      if (!pass.visited.insert(element).second) continue;
      auto identity = pass.identify(element);
      EXPECT_TRUE(identity) << identity.error().context;
      if (!identity || !*identity) continue;
      auto slots = pass.walk.attributes(element, std::array<std::string_view, 2>{"AXRole", "AXTitle"});
      EXPECT_TRUE(slots);
      auto role = pass.walk.text(std::move((*slots)[0]), "AXRole", 256);
      auto title = pass.walk.text(std::move((*slots)[1]), "AXTitle", 4096);
      auto id = pass.node_id(**identity);
      EXPECT_TRUE(id);
      model::Node node;
      node.id = *id;
      node.parent_id = parent;
      node.raw_role = *role;
      node.role = std::string(macos::ax::normalized_role(node.raw_role));
      node.label = *title;
      pass.add(node, element, {});

      if (*role == "AXMenuBarItem" && !options.open_menus) {
        pass.unexpanded.insert(*id);
        continue;
      }
      const std::size_t limit = *title == "List" ? options.list_rows : 100;
      const Live live = Live::of(element);
      auto children = live.children_up_to("AXChildren", limit);
      EXPECT_TRUE(children);
      if (*live.child_count("AXChildren") <= limit) pass.complete_children.insert(*id);
      for (const auto& child : *children) {
        const Element e = *Element::checked(child.ref());
        pass.listed.insert(e);
        queue.emplace_back(e, *id);
      }
    }
    if (options.before_revalidation) options.before_revalidation();
    auto revalidated = pass.revalidate(options.scope);
    EXPECT_TRUE(revalidated) << revalidated.error().context;
    pass.keep();
    Observed out;
    out.ledger = pass.ledger();
    out.tree = std::move(pass.walk.tree);
    out.epoch = epochs_->publish(surface(), out.ledger, &out.tree);
    for (const auto& [id, entry] : out.ledger->entries) out.ids[entry.node.label.value_or(entry.node.role)] = id;
    return out;
  }

  static std::vector<NodeId> node_ids(const model::Tree& tree) {
    std::vector<NodeId> ids;
    for (const auto& n : tree.nodes) ids.push_back(n.id);
    return ids;
  }

  // A ledger published for the window by hand.
  void publish(std::shared_ptr<const model::ElementLedger> ledger) { epochs_->publish(surface(), std::move(ledger), nullptr); }

  std::shared_ptr<model::Epochs> epochs_ = std::make_shared<model::Epochs>();
};

TEST_F(AxIdentity, UnchangedWindowKeepsEveryId) {
  const Observed first = observe();
  EXPECT_EQ(first.ledger->stamp, 1u);
  EXPECT_FALSE(first.tree.diff.base);
  EXPECT_TRUE(first.tree.kept.empty());
  EXPECT_EQ(first.tree.diff.added, node_ids(first.tree));
  EXPECT_EQ(first.tree.nodes.size(), 18u);  // window, toolbar, 2 buttons, list, 10 rows, item, menu, menu item

  const Observed second = observe();
  EXPECT_EQ(second.ledger->stamp, 2u);
  EXPECT_EQ(node_ids(second.tree), node_ids(first.tree));
  EXPECT_EQ(second.tree.diff.base, first.epoch);
  EXPECT_TRUE(second.tree.diff.added.empty());
  EXPECT_TRUE(second.tree.diff.removed.empty());
  EXPECT_TRUE(second.tree.diff.changed.empty());
  EXPECT_TRUE(second.tree.kept.empty());
}

TEST_F(AxIdentity, VanishedElementsLeaveAndNewOnesGetFreshIds) {
  const Observed first = observe();
  ASSERT_TRUE(psa::destroy(NOTES, token("AXButton", "B")));
  ASSERT_TRUE(psa::add_element(NOTES, token("AXToolbar"), nlohmann::json{{"role", "AXButton"}, {"title", "C"}}));

  const Observed second = observe();
  const NodeId b = first.ids.at("B");
  const auto ids = node_ids(second.tree);
  EXPECT_EQ(std::ranges::count(ids, b), 0);
  EXPECT_TRUE(second.tree.kept.empty()) << "its parent's children were all read";
  EXPECT_FALSE(second.ledger->entries.contains(b));
  EXPECT_EQ(second.tree.diff.removed, std::vector<NodeId>{b});
  const NodeId c = second.ids.at("C");
  const auto before = node_ids(first.tree);
  EXPECT_GT(c, *std::ranges::max_element(before));
  EXPECT_EQ(second.tree.diff.added, std::vector<NodeId>{c});
  EXPECT_EQ(second.ids.at("A"), first.ids.at("A"));
}

TEST_F(AxIdentity, RowsScrolledOutAreKeptWhileTheyExist) {
  const Observed first = observe();
  // Rows 5 to 10 scroll out of the listed part; row 9 goes away meanwhile.
  ASSERT_TRUE(psa::destroy(NOTES, token("AXStaticText", "Row 9")));
  Options scrolled;
  scrolled.list_rows = 4;
  const Observed second = observe(scrolled);
  std::vector<NodeId> expected;
  for (int i : {5, 6, 7, 8, 10}) expected.push_back(first.ids.at("Row " + std::to_string(i)));
  std::ranges::sort(expected);
  EXPECT_EQ(second.tree.kept, expected);
  for (const NodeId id : expected) EXPECT_TRUE(second.ledger->entries.contains(id));
  EXPECT_FALSE(second.ledger->entries.contains(first.ids.at("Row 9")));
  EXPECT_EQ(second.ledger->entries.at(expected.front()).stamp, 1u) << "kept entries keep their stamp";

  // Scrolled back: the kept rows come back with their ids.
  const Observed third = observe();
  for (int i : {5, 6, 7, 8, 10}) EXPECT_EQ(third.ids.at("Row " + std::to_string(i)), first.ids.at("Row " + std::to_string(i)));
  EXPECT_TRUE(third.tree.kept.empty());
}

TEST_F(AxIdentity, EntriesUnderAClosedMenuAreNotKept) {
  const Observed first = observe();
  Options closed;
  closed.open_menus = false;
  const Observed second = observe(closed);
  EXPECT_TRUE(second.tree.kept.empty());
  EXPECT_FALSE(second.ledger->entries.contains(first.ids.at("Undo")));
  EXPECT_EQ(second.ids.at("Edit"), first.ids.at("Edit"));
}

TEST_F(AxIdentity, CarryAgesTheLedgerInTheDefaultScope) {
  // 4600 remembered entries; the previous walk (stamp 10) read 300 of them.
  auto ledger = std::make_shared<Elements>();
  ledger->stamp = 10;
  for (NodeId id = 0; id < 4600; ++id) {
    model::Node node;
    node.id = id;
    const std::uint64_t stamp = id < 300 ? 10 : 1 + (4599 - id) % 9;  // later ids are older
    ledger->entries.insert_or_assign(id, Entry{node, *Element::checked(psa::element(NOTES, 100000 + id)), stamp});
  }
  publish(ledger);

  Pass whole = start(Options{Scope{Scope::Whole{}}});
  EXPECT_EQ(whole.carried.size(), 4600u) << "only the default scope ages";
  EXPECT_EQ(whole.stamp, 11u);
  EXPECT_EQ(whole.walk.tree.diff.base, 0u);

  Pass pass = start(Options{});
  ASSERT_EQ(pass.carried.size(), 4500u);
  std::vector<std::pair<std::uint64_t, NodeId>> old;
  for (const auto& [id, entry] : ledger->entries)
    if (entry.stamp != 10) old.emplace_back(entry.stamp, id);
  std::ranges::sort(old);
  for (std::size_t i = 0; i < old.size(); ++i)
    EXPECT_EQ(pass.carried.contains(old[i].second), i >= 100) << old[i].second;
  for (NodeId id = 0; id < 300; ++id) EXPECT_TRUE(pass.carried.contains(id));
  EXPECT_EQ(pass.previous_ids.size(), 4500u);

  // Entries the previous walk read are never aged out, even above 4500.
  auto read = std::make_shared<Elements>(*ledger);
  for (NodeId id = 0; id < 4550; ++id) read->entries.at(id).stamp = 10;
  publish(read);
  EXPECT_EQ(start(Options{}).carried.size(), 4550u);
}

TEST_F(AxIdentity, NoUsablePreviousLedgerStartsAfresh) {
  publish(std::make_shared<OtherLedger>());
  Pass pass = start(Options{});
  EXPECT_FALSE(pass.previous);
  EXPECT_TRUE(pass.carried.empty());
  EXPECT_EQ(pass.stamp, 1u);
  EXPECT_FALSE(pass.walk.tree.diff.base);
  EXPECT_TRUE(pass.check({1, 2})->empty()) << "nothing to check against";
}

TEST_F(AxIdentity, CheckJudgesRememberedElements) {
  const Element win = window();
  const Element toolbar = element("AXToolbar");
  const Element a = element("AXButton", "A");
  const Element row = element("AXStaticText", "Row 1");
  const Element undo = element("AXMenuItem", "Undo");
  auto ledger = std::make_shared<Elements>();
  ledger->stamp = 1;
  const auto hold = [&](NodeId id, const Element& e, std::optional<NodeId> parent) {
    model::Node node;
    node.id = id;
    node.parent_id = parent;
    ledger->entries.insert_or_assign(id, Entry{node, e, 1});
    ledger->elements.insert_or_assign(e, id);
  };
  hold(1, win, std::nullopt);
  hold(2, toolbar, 7);      // its parent moved: now the window, which the ledger knows
  hold(3, a, 2);
  hold(4, row, 1);          // its parent, the list, is unknown to the ledger
  hold(5, *Element::checked(psa::element(NOTES, 999999)), 1);  // gone
  hold(6, undo, 5);         // under a gone element, and its own parent is unknown
  hold(8, element("AXMenu"), std::nullopt);  // a root hangs under the application or a known node
  publish(ledger);

  Pass pass = start(Options{});
  auto invalid = pass.check({1, 2, 3, 4, 5, 8});
  ASSERT_TRUE(invalid) << invalid.error().context;
  EXPECT_EQ(*invalid, (std::unordered_set<NodeId>{4, 5, 8}));
  EXPECT_EQ(pass.carried.at(2).node.parent_id, 1u) << "a valid node takes its parent's current id";
  EXPECT_EQ(pass.revalidated, (std::unordered_set<NodeId>{1, 2, 3, 4, 5, 8}));
  EXPECT_TRUE(pass.check({1, 2})->empty()) << "checked ids are passed over";

  pass.retire(*invalid);
  EXPECT_FALSE(pass.carried.contains(6)) << "descendants of a retired entry go with it";
  EXPECT_EQ(pass.carried.size(), 3u);

  // On the screen (no application element), a root may hang anywhere.
  Pass screen = start(Options{});
  screen.application.reset();
  EXPECT_TRUE(screen.check({8})->empty());

  // Anything but an accessibility failure ends the check.
  Pass revoked = start(Options{});
  platform::world::change([](platform::world::World& w) { w.permissions.accessibility = false; });
  auto denied = revoked.check({1});
  ASSERT_FALSE(denied);
  EXPECT_EQ(denied.error().code, error::Code::PermissionDenied);
  platform::world::change([](platform::world::World& w) { w.permissions.accessibility = true; });
}

TEST_F(AxIdentity, KeptEntriesCarryTheirBridges) {
  const Element win = window();
  const Element list = element("AXList", "List");
  const Element row = element("AXStaticText", "Row 3");
  const Element stray = element("AXButton", "A");
  auto ledger = std::make_shared<Elements>();
  ledger->stamp = 1;
  const auto hold = [&](NodeId id, const Element& e, std::optional<NodeId> parent) {
    model::Node node;
    node.id = id;
    node.parent_id = parent;
    ledger->entries.insert_or_assign(id, Entry{node, e, 1});
    ledger->elements.insert_or_assign(e, id);
  };
  hold(1, win, std::nullopt);
  hold(2, row, 1);  // the list between them is a bridge
  ledger->elements.insert_or_assign(list, 1);
  ledger->elements.insert_or_assign(stray, 2);
  publish(ledger);

  Pass pass = start(Options{Scope{Scope::Whole{}}});
  pass.keep();
  EXPECT_EQ(pass.walk.tree.kept, (std::vector<NodeId>{1, 2}));
  EXPECT_EQ(pass.walk.elements.size(), 2u) << "bridges only, not the entries' own elements";
  EXPECT_EQ(pass.walk.elements.at(list), 1u);
  EXPECT_EQ(pass.walk.elements.at(stray), 2u);

  // In the ledger an entry's own element wins over a bridge, and bridges to dropped ids go.
  pass.walk.elements.insert_or_assign(element("AXToolbar"), 99);
  const auto built = pass.ledger();
  EXPECT_EQ(built->elements.at(win), 1u);
  EXPECT_EQ(built->elements.at(list), 1u);
  EXPECT_FALSE(built->elements.contains(element("AXToolbar")));
  EXPECT_EQ(built->stamp, 2u);
  EXPECT_EQ(Live::from_ledger(*built->element(2)).string("AXTitle").value(), "Row 3");
  EXPECT_FALSE(built->element(99));
}

TEST_F(AxIdentity, WhichRememberedEntriesAreKept) {
  // Walk nodes: 1 (children incomplete), 2 (children complete), 3 (a closed menu). The carried
  // entries hang at different places below them.
  Pass pass = start(Options{});
  pass.previous = std::make_shared<Elements>();
  const auto node = [](NodeId id, std::optional<NodeId> parent) {
    model::Node n;
    n.id = id;
    n.parent_id = parent;
    return n;
  };
  const auto element_of = [](NodeId id) { return *Element::checked(psa::element(NOTES, 300000 + id)); };
  for (NodeId id : {1, 2, 3}) pass.walk.entries.insert_or_assign(id, Entry{node(id, std::nullopt), element_of(id), 2});
  pass.complete_children = {2};
  pass.unexpanded = {3};
  struct Case {
    NodeId id;
    std::optional<NodeId> parent;
    bool kept;
  };
  const Case cases[] = {
      {10, 1, true},             // under a node whose list was cut short
      {11, 2, true},             // listed under a complete node, not reached
      {12, 2, false},            // under a complete node and not listed: gone from there
      {13, 3, false},            // under a closed menu
      {14, 10, true},            // climbs through a kept entry to node 1
      {15, 12, false},           // climbs through an entry under a complete node
      {16, std::nullopt, true},  // a root
      {17, 40, true},            // its parent was retired
  };
  for (const auto& c : cases) pass.carried.insert_or_assign(c.id, Entry{node(c.id, c.parent), element_of(c.id), 1});
  pass.listed.insert(element_of(11));
  pass.carried.insert_or_assign(2, Entry{node(2, std::nullopt), element_of(2), 1});  // walked: never "kept"

  Pass screen = pass;
  pass.keep();
  std::vector<NodeId> kept;
  for (const auto& c : cases)
    if (c.kept) kept.push_back(c.id);
  EXPECT_EQ(pass.walk.tree.kept, kept);
  for (const auto& c : cases) EXPECT_EQ(pass.walk.entries.contains(c.id), c.kept) << c.id;
  EXPECT_EQ(pass.walk.entries.at(10).stamp, 1u);

  // On the screen only an incomplete tree keeps anything.
  screen.screen = true;
  Pass incomplete = screen;
  screen.keep();
  EXPECT_TRUE(screen.walk.tree.kept.empty());
  incomplete.walk.tree.truncate(model::TruncationReason::TimeLimit, "AX lookup and walk exceeded 1500 ms");
  incomplete.keep();
  EXPECT_EQ(incomplete.walk.tree.kept, kept);
}

TEST_F(AxIdentity, AFullLedgerReclaimsGoneEntriesOnce) {
  // 5000 remembered entries, none of which exists any more.
  auto gone = std::make_shared<Elements>();
  gone->stamp = 1;
  for (NodeId id = 0; id < 5000; ++id) {
    model::Node node;
    node.id = id;
    gone->entries.insert_or_assign(id, Entry{node, *Element::checked(psa::element(NOTES, 200000 + id)), 1});
  }
  publish(gone);
  Pass pass = start(Options{Scope{Scope::Whole{}}});
  auto identity = pass.identify(window());
  ASSERT_TRUE(identity && *identity);
  EXPECT_TRUE(pass.ledger_full);
  EXPECT_TRUE(pass.carried.empty());
  EXPECT_TRUE((*identity)->needs_slot);
  EXPECT_TRUE(pass.walk.tree.complete);
}

TEST_F(AxIdentity, AFullLedgerSkipsNewElements) {
  // 5000 remembered entries that all still stand for the window, so none can be reclaimed.
  auto full = std::make_shared<Elements>();
  full->stamp = 1;
  for (NodeId id = 0; id < 5000; ++id) {
    model::Node node;
    node.id = id;
    full->entries.insert_or_assign(id, Entry{node, window(), 1});
  }
  publish(full);
  Pass pass = start(Options{Scope{Scope::Whole{}}});
  int messages = 0;
  psa::set_message_hook([&](const psa::Message&) { ++messages; });
  auto skipped = pass.identify(element("AXButton", "A"));
  ASSERT_TRUE(skipped);
  EXPECT_FALSE(*skipped);
  EXPECT_EQ(messages, 5000) << "every remembered entry was checked once";
  EXPECT_FALSE(pass.walk.tree.complete);
  EXPECT_EQ(pass.walk.tree.truncation->reason, model::TruncationReason::NodeLimit);
  EXPECT_EQ(pass.walk.tree.truncation->context, "AX ledger exceeded 5000 nodes");

  // The window keeps its carried id without a new slot; the reclaim does not run twice.
  auto carried = pass.identify(window());
  ASSERT_TRUE(carried && *carried);
  EXPECT_EQ((*carried)->carried, 0u);
  EXPECT_FALSE((*carried)->needs_slot);
  EXPECT_EQ(*pass.node_id(**carried), 0u);
  EXPECT_FALSE(*pass.identify(element("AXButton", "B")));
  EXPECT_EQ(messages, 5000);
}

TEST_F(AxIdentity, FreshIdsRunOut) {
  epochs_ = std::make_shared<model::Epochs>(std::numeric_limits<std::uint64_t>::max());
  Pass pass = start(Options{});
  auto id = pass.node_id(Identity{std::nullopt, true});
  ASSERT_FALSE(id);
  EXPECT_EQ(id.error().code, error::Code::Internal);
  EXPECT_EQ(id.error().context, "AX node identity exhausted");
  EXPECT_EQ(*pass.node_id(Identity{7, false}), 7u) << "carried ids need no fresh one";
}

TEST_F(AxIdentity, RevalidationChoosesItsCandidatesByScope) {
  const Observed first = observe();
  Options scrolled;
  scrolled.list_rows = 0;
  scrolled.scope = Scope{Scope::Query{"row 1", 0}};
  Pass pass = start(scrolled);
  ASSERT_TRUE(pass.revalidate(scrolled.scope));
  std::unordered_set<NodeId> expected{first.ids.at("Row 1"), first.ids.at("Row 10")};
  EXPECT_EQ(pass.revalidated, expected) << "a query checks only the entries matching it";

  // The default scope checks only what the previous walk read.
  auto ledger = std::make_shared<Elements>(*first.ledger);
  ledger->stamp = 5;
  ledger->entries.at(first.ids.at("A")).stamp = 5;
  publish(ledger);
  Pass aged = start(Options{});
  ASSERT_TRUE(aged.revalidate(Scope{}));
  EXPECT_EQ(aged.revalidated, std::unordered_set<NodeId>{first.ids.at("A")});
}

TEST_F(AxIdentity, RevalidationOutOfTimeMarksTheTree) {
  observe();
  Pass pass = start(Options{});
  pass.walk.tree.truncate(model::TruncationReason::TextLimit, "AXTitle exceeded 4096 UTF-8 bytes");
  // Nothing was visited, so all 18 remembered entries are candidates; the renewed budget of
  // 1500 ms holds 15 checks of 0.1 s against a hung application.
  ASSERT_TRUE(psa::set_behaviour(NOTES, {psa::Behaviour::Kind::Hung, {}}));
  Ticker ticker(clock_, 1ms);
  ASSERT_TRUE(pass.revalidate(Scope{Scope::Whole{}}));
  EXPECT_FALSE(pass.walk.tree.diff.base);
  EXPECT_FALSE(pass.walk.tree.complete);
  EXPECT_EQ(pass.walk.tree.truncation, (model::Truncation{model::TruncationReason::TimeLimit, "revalidation"}));
}

TEST_F(AxIdentity, RevalidationFailsOnAnythingButTime) {
  const Observed first = observe();
  // Hostile answers make an entry invalid: a role that is not text, a parent that is no element.
  psa::Knob number_role;
  number_role.value = pax::number(std::int64_t{1});
  ASSERT_TRUE(psa::set_knob(NOTES, token("AXButton", "A"), "AXRole", number_role));
  psa::Knob text_parent;
  text_parent.value = pax::string("toolbar");
  ASSERT_TRUE(psa::set_knob(NOTES, token("AXButton", "B"), "AXParent", text_parent));
  Pass pass = start(Options{Scope{Scope::Whole{}}});
  auto invalid = pass.check({first.ids.at("A"), first.ids.at("B"), first.ids.at("Row 1")});
  ASSERT_TRUE(invalid);
  EXPECT_EQ(*invalid, (std::unordered_set<NodeId>{first.ids.at("A"), first.ids.at("B")}));

  // The permission goes during the revalidation: the walk fails with it.
  Pass revoked = start(Options{Scope{Scope::Whole{}}});
  int messages = 0;
  psa::set_message_hook([&](const psa::Message&) {
    if (++messages == 3)
      platform::world::change([](platform::world::World& w) { w.permissions.accessibility = false; });
  });
  auto denied = revoked.revalidate(Scope{Scope::Whole{}});
  ASSERT_FALSE(denied);
  EXPECT_EQ(denied.error().code, error::Code::PermissionDenied);
  EXPECT_EQ(messages, 3);
  EXPECT_TRUE(revoked.walk.tree.complete);
  psa::set_message_hook({});
  platform::world::change([](platform::world::World& w) { w.permissions.accessibility = true; });
}

}  // namespace
