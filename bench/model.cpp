// Costs that scale with a tree: diffing a 5000-node observation against the previous one,
// writing its compact node text for the reply budget, and reading observe params; each against
// a plain copy or serialisation of the same data in the same run.
#include <benchmark/benchmark.h>

#include <string>

#include "model/epochs.h"
#include "model/observe.h"
#include "model/tree.h"
#include "ratio.h"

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

// The copy that publish_diff makes of the tree each time, alone.
void copy_tree(benchmark::State& state) {
  const auto next = big_tree(2500, 5000);
  for (auto _ : state) {
    auto t = next;
    benchmark::DoNotOptimize(t.nodes.data());
  }
}
BENCHMARK(copy_tree);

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

// The same nodes as JSON text.
void json_nodes(benchmark::State& state) {
  const auto t = big_tree(0, 5000);
  for (auto _ : state) {
    std::size_t total = 0;
    for (const auto& n : t.nodes) total += model::to_json(n).dump().size() + 1;
    benchmark::DoNotOptimize(total);
  }
}
BENCHMARK(json_nodes);

void read_observe_params(benchmark::State& state) {
  const auto params = nlohmann::json::parse(
      R"({"target": {"pid": 1, "processStartedAtMs": 2, "windowId": 3, "bounds": {"x": 0, "y": 0, "width": 10, "height": 10}},
          "tree": "diff", "query": "Save", "context": 2, "screenshot": true, "clip": {"node": 4}, "whole": false})");
  for (auto _ : state) benchmark::DoNotOptimize(model::ObserveParams::read(params));
}
BENCHMARK(read_observe_params);

// A copy of the same parsed params value.
void copy_observe_params(benchmark::State& state) {
  const auto params = nlohmann::json::parse(
      R"({"target": {"pid": 1, "processStartedAtMs": 2, "windowId": 3, "bounds": {"x": 0, "y": 0, "width": 10, "height": 10}},
          "tree": "diff", "query": "Save", "context": 2, "screenshot": true, "clip": {"node": 4}, "whole": false})");
  for (auto _ : state) {
    nlohmann::json copy = params;
    benchmark::DoNotOptimize(copy);
  }
}
BENCHMARK(copy_observe_params);

}  // namespace

int main(int argc, char** argv) {
  return bench_ratio::run(argc, argv,
                          {{"publish_diff", "copy_tree"},
                           {"compact_nodes", "json_nodes"},
                           {"read_observe_params", "copy_observe_params"}});
}
