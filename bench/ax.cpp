// The simulated accessibility's hot paths: what one node of a walk costs (the eight-name batch),
// listing a large web area, and the control socket's tree view of a whole window.
#include <benchmark/benchmark.h>

#include "platform/ax.h"
#include "platform/world.h"

namespace {

namespace ax = platform::ax;
namespace sim = platform::sim::ax;

pid_t safari() {
  platform::world::reset();
  return platform::world::read([](const platform::world::World& w) {
    for (auto& p : w.processes)
      if (p.bundle_id == "com.apple.Safari") return p.pid;
    return pid_t{0};
  });
}

void node_batch(benchmark::State& state) {
  const auto pid = safari();
  const auto link = sim::element(pid, *sim::find(pid, "AXLink", "Article 7"));
  const std::string_view names[] = {"AXRole",     "AXSubrole", "AXTitle",   "AXDescription",
                                    "AXPosition", "AXSize",    "AXEnabled", "AXParent"};
  for (auto _ : state) {
    ax::Ref out;
    benchmark::DoNotOptimize(ax::copy_multiple_attribute_values(link, names, ax::BatchOptions::None, out));
  }
}
BENCHMARK(node_batch);

void web_area_children(benchmark::State& state) {
  const auto pid = safari();
  const auto web = sim::element(pid, *sim::find(pid, "AXWebArea"));
  for (auto _ : state) {
    ax::Ref out;
    benchmark::DoNotOptimize(ax::copy_attribute_value(web, "AXChildren", out));
  }
}
BENCHMARK(web_area_children);

void tree_view_of_a_window(benchmark::State& state) {
  safari();
  const auto window = platform::world::read([](const platform::world::World& w) {
    for (auto& x : w.windows)
      if (x.title == "Start Page") return x.number;
    return platform::WindowNumber{0};
  });
  for (auto _ : state) benchmark::DoNotOptimize(sim::tree_json(window));
}
BENCHMARK(tree_view_of_a_window);

}  // namespace

BENCHMARK_MAIN();
