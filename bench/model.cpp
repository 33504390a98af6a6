// Costs that scale with a tree: diffing a 5000-node observation against the previous one,
// writing its compact node text for the reply budget, and reading observe params.
#include <benchmark/benchmark.h>

#include "model/epochs.h"
#include "model/observe.h"
#include "model/tree.h"

namespace {

model::Tree big_tree(std::uint64_t first, std::size_t n) {
  model::Tree t;
  for (std::size_t i = 0; i < n; ++i) {
    model::Node node;
    node.id = first + i;
    if (i > 0) node.parent_id = first + (i - 1) / 4;
    node.role = "button";
    node.raw_role = "AXButton";
    node.label = "Button number " + std::to_string(i);
    node.point_bounds = model::Bounds{double(i % 100), double(i / 100), 80, 24};
    node.enabled = true;
    node.actions = {"AXPress", "AXShowMenu"};
    t.nodes.push_back(std::move(node));
  }
  t.diff.base = 0;
  return t;
}

void publish_diff(benchmark::State& state) {
  model::Epochs epochs;
  const auto surface = model::Surface::screen();
  auto first = big_tree(0, 5000);
  epochs.publish(surface, nullptr, &first);
  auto next = big_tree(2500, 5000);  // half the nodes replaced
  for (auto _ : state) {
    auto t = next;
    t.diff = model::Diff{0, {}, {}, {}};
    benchmark::DoNotOptimize(epochs.publish(surface, nullptr, &t));
  }
}
BENCHMARK(publish_diff);

void compact_nodes(benchmark::State& state) {
  const auto t = big_tree(0, 5000);
  std::string scratch;
  for (auto _ : state) {
    std::size_t total = 0;
    for (const auto& n : t.nodes) {
      scratch.clear();
      model::write_compact(scratch, n);
      total += scratch.size() + 1;
    }
    benchmark::DoNotOptimize(total);
  }
}
BENCHMARK(compact_nodes);

void read_observe_params(benchmark::State& state) {
  const auto params = nlohmann::json::parse(
      R"({"target": {"pid": 1, "processStartedAtMs": 2, "windowId": 3, "bounds": {"x": 0, "y": 0, "width": 10, "height": 10}},
          "tree": "diff", "query": "Save", "context": 2, "screenshot": true, "clip": {"node": 4}, "whole": false})");
  for (auto _ : state) benchmark::DoNotOptimize(model::ObserveParams::read(params));
}
BENCHMARK(read_observe_params);

}  // namespace

BENCHMARK_MAIN();
