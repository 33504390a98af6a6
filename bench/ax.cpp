// The simulated accessibility's hot paths: what one node of a walk costs (the eight-name batch),
// listing a large web area, and the control socket's tree view of a whole window. Each has a baseline
// that reads the same thing straight from the world's accessibility state (or copies the finished
// result), so the ratio is what the simulated message path adds.
#include <benchmark/benchmark.h>

#include <vector>

#include "ratio.h"
#include "platform/ax.h"
#include "platform/ax_tree.h"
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

// The same eight names read from the element's record under the world's read lock: held values
// copied, parent and frame taken as they are stored.
void node_batch_from_state(benchmark::State& state) {
  const auto pid = safari();
  const auto token = *sim::find(pid, "AXLink", "Article 7");
  const std::string_view held[] = {"AXRole", "AXSubrole", "AXTitle", "AXDescription", "AXEnabled"};
  for (auto _ : state) {
    platform::world::read([&](const platform::world::World& w) {
      const auto& e = w.accessibility.at(pid)->elements.at(token);
      std::vector<ax::Ref> out;
      out.reserve(std::size(held));
      for (auto name : held)
        if (auto it = e.attributes.find(name); it != e.attributes.end()) out.push_back(it->second);
      benchmark::DoNotOptimize(out);
      benchmark::DoNotOptimize(e.parent);
      benchmark::DoNotOptimize(e.frame);
      return 0;
    });
  }
}
BENCHMARK(node_batch_from_state);

void web_area_children(benchmark::State& state) {
  const auto pid = safari();
  const auto web = sim::element(pid, *sim::find(pid, "AXWebArea"));
  for (auto _ : state) {
    ax::Ref out;
    benchmark::DoNotOptimize(ax::copy_attribute_value(web, "AXChildren", out));
  }
}
BENCHMARK(web_area_children);

// The web area's child list copied from its record under the world's read lock.
void web_area_children_from_state(benchmark::State& state) {
  const auto pid = safari();
  const auto token = *sim::find(pid, "AXWebArea");
  for (auto _ : state) {
    auto children = platform::world::read([&](const platform::world::World& w) {
      return w.accessibility.at(pid)->elements.at(token).children;
    });
    benchmark::DoNotOptimize(children);
  }
  state.counters["children"] = static_cast<double>(platform::world::read([&](const platform::world::World& w) {
    return w.accessibility.at(pid)->elements.at(token).children.size();
  }));
}
BENCHMARK(web_area_children_from_state);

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

// Copying the finished tree view: what building it costs beyond holding the result.
void copy_tree_view(benchmark::State& state) {
  safari();
  const auto window = platform::world::read([](const platform::world::World& w) {
    for (auto& x : w.windows)
      if (x.title == "Start Page") return x.number;
    return platform::WindowNumber{0};
  });
  const auto view = sim::tree_json(window);
  if (!view) {
    state.SkipWithError(view.error().c_str());
    return;
  }
  for (auto _ : state) {
    auto copy = *view;
    benchmark::DoNotOptimize(copy);
  }
}
BENCHMARK(copy_tree_view);

}  // namespace

int main(int argc, char** argv) {
  return bench_ratio::run(argc, argv,
                          {{"node_batch", "node_batch_from_state"},
                           {"web_area_children", "web_area_children_from_state"},
                           {"tree_view_of_a_window", "copy_tree_view"}});
}
