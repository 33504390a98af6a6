#include "model/epochs.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <limits>
#include <thread>

namespace {

using model::Bounds;
using model::Epochs;
using model::Node;
using model::Surface;
using model::Tree;

Surface window(std::uint32_t id, Bounds b = Bounds{0, 0, 800, 600}) {
  return Surface::window(model::Target{100, 5000, id, b});
}

Node node(std::uint64_t id, std::optional<std::uint64_t> parent = std::nullopt, std::string label = "") {
  Node n;
  n.id = id;
  n.parent_id = parent;
  n.role = "button";
  n.label = std::move(label);
  n.point_bounds = Bounds{1, 2, 3, 4};
  return n;
}

// A tree as the walker hands it over: `carried` says whether it numbered its nodes from the
// previous ledger of the surface.
Tree tree(std::vector<Node> nodes, bool carried = true) {
  Tree t;
  t.nodes = std::move(nodes);
  if (carried) t.diff.base = 0;
  return t;
}

class Ledger : public model::ElementLedger {
 public:
  explicit Ledger(int tag) : tag_(tag) {}
  std::optional<model::ElementRef> element(std::size_t id) const override {
    if (id != 1) return std::nullopt;
    return static_cast<model::ElementRef>(&tag_);
  }
  std::any as_any() const override { return std::any(this); }
  int tag() const { return tag_; }

 private:
  int tag_;
};

class OtherLedger : public model::ElementLedger {
 public:
  std::optional<model::ElementRef> element(std::size_t) const override { return std::nullopt; }
  std::any as_any() const override { return std::any(this); }
};

int tag_of(const std::shared_ptr<const model::ElementLedger>& l) {
  if (!l) return -1;
  const std::any a = l->as_any();
  const auto* concrete = std::any_cast<const Ledger*>(&a);
  return concrete ? (*concrete)->tag() : -2;
}

TEST(ModelEpochs, OneSequenceForAllSurfaces) {
  Epochs e;
  EXPECT_EQ(e.publish(window(1), nullptr, nullptr), 1u);
  EXPECT_EQ(e.publish(Surface::screen(), nullptr, nullptr), 2u);
  EXPECT_EQ(e.publish(window(1), nullptr, nullptr), 3u);
  EXPECT_TRUE(e.check(window(1), 3));
  EXPECT_TRUE(e.check(Surface::screen(), 2));
}

TEST(ModelEpochs, DiffsAgainstThePreviousTree) {
  Epochs e;
  auto first = tree({node(0), node(1, 0, "a"), node(2, 0)});
  const auto e1 = e.publish(window(1), nullptr, &first);
  // Seen for the first time: no base, everything added, even when the walker claims a carry-over.
  EXPECT_EQ(first.diff.base, std::nullopt);
  EXPECT_EQ(first.diff.added, (std::vector<std::uint64_t>{0, 1, 2}));
  EXPECT_TRUE(first.diff.removed.empty() && first.diff.changed.empty());

  auto same = tree({node(0), node(1, 0, "a"), node(2, 0)});
  const auto e2 = e.publish(window(1), nullptr, &same);
  EXPECT_EQ(same.diff, (model::Diff{e1, {}, {}, {}}));

  // A changed label, a node gone, a new node; the order of each list follows its tree.
  auto next = tree({node(5, 0), node(0), node(1, 0, "b"), node(3, 0)});
  e.publish(window(1), nullptr, &next);
  EXPECT_EQ(next.diff, (model::Diff{e2, {5, 3}, {2}, {1}}));

  // Every field counts: bounds present against absent, actions, focus.
  auto fields = tree({node(5, 0), node(0), node(1, 0, "b"), node(3, 0)});
  fields.nodes[0].point_bounds.reset();
  fields.nodes[1].actions = {"AXPress"};
  fields.nodes[3].focused = true;
  e.publish(window(1), nullptr, &fields);
  EXPECT_EQ(fields.diff.changed, (std::vector<std::uint64_t>{5, 0, 3}));
  EXPECT_TRUE(fields.diff.added.empty() && fields.diff.removed.empty());
}

TEST(ModelEpochs, WalkWithoutCarriedIdsIsDiffedAsNew) {
  Epochs e;
  auto first = tree({node(0), node(1, 0)});
  e.publish(window(1), nullptr, &first);
  auto fresh = tree({node(0), node(9, 0)}, false);
  e.publish(window(1), nullptr, &fresh);
  EXPECT_EQ(fresh.diff, (model::Diff{std::nullopt, {0, 9}, {}, {}}));
}

TEST(ModelEpochs, TreelessObservationTakesAnEpochAndKeepsNodesAndLedger) {
  Epochs e;
  auto first = tree({node(0), node(1, 0, "a")});
  const auto e1 = e.publish(window(1), std::make_shared<Ledger>(7), &first);
  const auto e2 = e.publish(window(1), nullptr, nullptr);
  EXPECT_EQ(e2, e1 + 1);
  auto stale = e.check(window(1), e1);
  ASSERT_FALSE(stale);
  EXPECT_EQ(stale.error().code, error::Code::StaleEpoch);
  EXPECT_EQ(stale.error().context, "Batch was decided from epoch 1; the target's latest observation is epoch 2");
  EXPECT_FALSE(stale.error().index);
  EXPECT_TRUE(e.check(window(1), e2));
  EXPECT_EQ(tag_of(e.elements(window(1))), 7);
  ASSERT_TRUE(e.elements(window(1))->element(1));

  auto second = tree({node(0), node(1, 0, "b")});
  e.publish(window(1), std::make_shared<Ledger>(8), &second);
  EXPECT_EQ(second.diff, (model::Diff{e2, {}, {}, {1}}));
  EXPECT_EQ(tag_of(e.elements(window(1))), 8);
}

TEST(ModelEpochs, MovedWindowKeepsItsHistoryResizedOneStartsAfresh) {
  Epochs e;
  auto first = tree({node(0)});
  const auto e1 = e.publish(window(1, Bounds{0, 0, 800, 600}), std::make_shared<Ledger>(1), &first);
  const Surface moved = window(1, Bounds{40, -30, 800, 600});
  EXPECT_TRUE(e.check(moved, e1));
  auto again = tree({node(0)});
  const auto e2 = e.publish(moved, nullptr, &again);
  EXPECT_EQ(again.diff.base, e1);
  EXPECT_TRUE(e.check(window(1, Bounds{0, 0, 800, 600}), e2));

  const Surface resized = window(1, Bounds{40, -30, 800, 600.5});
  auto no = e.check(resized, e2);
  ASSERT_FALSE(no);
  EXPECT_EQ(no.error().context, "Target has no observation in this helper process; observe it first");
  EXPECT_EQ(e.elements(resized), nullptr);
  auto other = tree({node(0)});
  e.publish(resized, nullptr, &other);
  EXPECT_EQ(other.diff.base, std::nullopt);
  EXPECT_EQ(e.surfaces().size(), 2u);

  // Other identities are other surfaces; a window is never the screen.
  EXPECT_FALSE(Epochs::same_surface(window(1), window(2)));
  EXPECT_FALSE(Epochs::same_surface(window(1), Surface::screen()));
  EXPECT_TRUE(Epochs::same_surface(Surface::screen(), Surface::screen()));
  auto restarted = window(1);
  std::get<model::Target>(restarted.value).process_started_at_ms = 1;
  EXPECT_FALSE(Epochs::same_surface(window(1), restarted));
}

TEST(ModelEpochs, ForgetAndNeverObserved) {
  Epochs e;
  auto no = e.check(window(4), 1);
  ASSERT_FALSE(no);
  EXPECT_EQ(no.error().code, error::Code::StaleEpoch);
  EXPECT_EQ(no.error().context, "Target has no observation in this helper process; observe it first");

  auto first = tree({node(0)});
  const auto e1 = e.publish(window(4), std::make_shared<Ledger>(3), &first);
  const auto e2 = e.publish(window(5), nullptr, nullptr);
  std::weak_ptr<const model::ElementLedger> weak = e.elements(window(4));
  e.forget(window(4, Bounds{9, 9, 800, 600}));
  EXPECT_TRUE(weak.expired());  // the ledger and its elements are released
  EXPECT_FALSE(e.check(window(4), e1));
  EXPECT_TRUE(e.check(window(5), e2));
  auto again = tree({node(0)});
  e.publish(window(4), nullptr, &again);
  EXPECT_EQ(again.diff.base, std::nullopt);
  e.forget(Surface::screen());  // nothing to forget
  EXPECT_EQ(e.surfaces().size(), 2u);
}

TEST(ModelEpochs, KeepsTheSixtyFourMostRecentlyPublished) {
  Epochs e;
  for (std::uint32_t id = 1; id <= 64; ++id) e.publish(window(id), nullptr, nullptr);
  EXPECT_TRUE(e.check(window(1), 1));
  // Publishing a remembered surface again evicts nothing and makes it the most recent.
  e.publish(window(1), nullptr, nullptr);
  EXPECT_EQ(e.surfaces().size(), 64u);
  EXPECT_TRUE(e.check(window(2), 2));
  e.publish(window(65), nullptr, nullptr);
  EXPECT_EQ(e.surfaces().size(), 64u);
  EXPECT_FALSE(e.check(window(2), 2));
  EXPECT_TRUE(e.check(window(1), 65));
  EXPECT_TRUE(e.check(window(3), 3));
  // check and elements do not count as use.
  e.elements(window(3));
  e.publish(window(66), nullptr, nullptr);
  EXPECT_FALSE(e.check(window(3), 3));
}

TEST(ModelEpochs, LedgerTypeIsTestedNotAssumed) {
  Epochs e;
  e.publish(window(1), std::make_shared<OtherLedger>(), nullptr);
  EXPECT_EQ(tag_of(e.elements(window(1))), -2);
  EXPECT_EQ(tag_of(e.elements(window(2))), -1);
}

TEST(ModelEpochs, NodeIdsAreUniqueAcrossThreadsAndRunOut) {
  Epochs e;
  EXPECT_EQ(e.take_node_id().value(), 0u);
  std::vector<std::vector<std::uint64_t>> taken(4);
  std::vector<std::thread> threads;
  for (auto& list : taken)
    threads.emplace_back([&e, &list] {
      for (int i = 0; i < 1000; ++i) list.push_back(e.take_node_id().value());
    });
  for (auto& t : threads) t.join();
  std::vector<std::uint64_t> all;
  for (const auto& l : taken) all.insert(all.end(), l.begin(), l.end());
  std::sort(all.begin(), all.end());
  EXPECT_EQ(std::adjacent_find(all.begin(), all.end()), all.end());
  EXPECT_EQ(all.front(), 1u);
  EXPECT_EQ(all.back(), 4000u);

  Epochs last(std::numeric_limits<std::uint64_t>::max() - 1);
  EXPECT_EQ(last.take_node_id().value(), std::numeric_limits<std::uint64_t>::max() - 1);
  auto out = last.take_node_id();
  ASSERT_FALSE(out);
  EXPECT_EQ(out.error().code, error::Code::Internal);
  EXPECT_EQ(out.error().context, "AX node identity exhausted");
}

}  // namespace
