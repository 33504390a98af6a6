// The tree walker over a simulated window of 5000 elements (Whole scope, node JSON included)
// against writing the same nodes' JSON from memory: what the walk adds on top of the reply it
// produces.
#include <benchmark/benchmark.h>

#include <memory>
#include <string>

#include <nlohmann/json.hpp>

#include "ratio.h"
#include "macos/ax/walker.h"
#include "macos/ax/windows.h"
#include "model/epochs.h"
#include "platform/ax.h"
#include "platform/scene.h"
#include "platform/world.h"

namespace {

using json = nlohmann::json;
namespace ax = macos::ax;
namespace pax = platform::ax;

constexpr pid_t NOTES = 10'000'001;

// One window: 50 groups of 99 rows, 5000 elements with the window itself, small enough that all of
// them fit the reply budget.
void install() {
  json groups = json::array();
  for (int g = 0; g < 50; ++g)
    groups.push_back({{"role", "AXGroup"},
                      {"frame", {100, 80 + 8 * g, 600, 8}},
                      {"children", {{{"repeat", 99},
                                     {"step", {0, 0}},
                                     {"element", {{"role", "AXStaticText"}}}}}}});
  const json scene{
      {"displays", json::array({{{"id", 1}, {"bounds", {0, 0, 1440, 900}}, {"main", true}}})},
      {"applications", json::array({{{"name", "Notes"}, {"bundle_id", "com.example.notes"}, {"pid", NOTES}}})},
      {"windows", json::array({{{"owner", "com.example.notes"}, {"number", 1001}, {"title", "Big"},
                                {"bounds", {100, 80, 600, 400}}, {"tree", {{"children", groups}}}}})},
      {"front", "com.example.notes"}};
  platform::world::install(platform::scene::parse(scene.dump(), "bench-ax-walk").value());
}

model::Target target() {
  const auto info = macos::windows::on_screen().value().front();
  return model::Target{info.pid, macos::windows::process_started_at_ms(info.pid).value_or(0), info.number, info.bounds};
}

Result<ax::Observed> walk_once(const model::Target& t) {
  auto app = ax::Element::checked(pax::create_application(t.pid)).value();
  auto window = ax::Element::checked(platform::sim::ax::element(t.pid, *platform::sim::ax::window_element(t.window_id)))
                    .value();
  ax::Walking input{model::Surface::window(t),
                    ax::Scope{ax::Scope::Whole{}},
                    {ax::Root{window, {}, std::nullopt, false}},
                    t.bounds,
                    app,
                    false,
                    false,
                    std::make_shared<model::Epochs>(),
                    platform::clock::now() + std::chrono::minutes(1),
                    60000};
  return ax::walk_roots(std::move(input));
}

std::size_t write_nodes(const std::vector<model::Node>& nodes) {
  std::string out = "[";
  for (const auto& n : nodes) {
    model::write_compact(out, n);
    out.push_back(',');
  }
  out.back() = ']';
  return out.size();
}

void walk_whole_window(benchmark::State& state) {
  install();
  const auto t = target();
  std::size_t nodes = 0;
  for (auto _ : state) {
    auto got = walk_once(t);
    if (!got) {
      state.SkipWithError(got.error().context.c_str());
      break;
    }
    nodes = got->tree.nodes.size();
    benchmark::DoNotOptimize(write_nodes(got->tree.nodes));
  }
  state.counters["nodes"] = static_cast<double>(nodes);
  platform::world::reset();
}
BENCHMARK(walk_whole_window)->Unit(benchmark::kMillisecond);

void nodes_json_from_memory(benchmark::State& state) {
  install();
  const auto got = walk_once(target());
  platform::world::reset();
  if (!got) {
    state.SkipWithError(got.error().context.c_str());
    return;
  }
  for (auto _ : state) benchmark::DoNotOptimize(write_nodes(got->tree.nodes));
  state.counters["nodes"] = static_cast<double>(got->tree.nodes.size());
}
BENCHMARK(nodes_json_from_memory)->Unit(benchmark::kMillisecond);

}  // namespace

int main(int argc, char** argv) {
  return bench_ratio::run(argc, argv, {{"walk_whole_window", "nodes_json_from_memory"}});
}
