// `observe` of Safari's window on the default desktop (tree only) over the server's socket,
// against the tree walk alone of the same window, in the same run: what the request, the target
// checks, the epoch and the reply add on top of the walk.
#include <benchmark/benchmark.h>

#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "macos/ax/observe.h"
#include "macos/ax/windows.h"
#include "model/epochs.h"
#include "ratio.h"
#include "server.h"

namespace {

using json = nlohmann::json;

model::Target safari() {
  auto listed = macos::windows::on_screen();
  if (listed) {
    for (const auto& w : *listed)
      if (w.title == "Start Page") return {w.pid, macos::windows::process_started_at_ms(w.pid).value_or(0), w.number, w.bounds};
  }
  std::fprintf(stderr, "bench_observe: Safari's window is not on the simulated desktop (%s)\n",
               listed ? fmt::format("{} windows", listed->size()).c_str() : error::to_string(listed.error()).c_str());
  std::abort();
}

void observe_over_socket(benchmark::State& state) {
  const int fd = bench::connect_to(bench::server().path);
  const json request{{"target", model::to_json(safari())}};
  bench::round_trips(state, fd, bench::frame("observe", request), "\"epoch\"");
  ::close(fd);
}

void tree_walk(benchmark::State& state) {
  const auto surface = model::Surface::window(safari());
  auto epochs = std::make_shared<model::Epochs>();
  for (auto _ : state) {
    auto observed = macos::ax::observe(surface, epochs, macos::ax::Scope{macos::ax::Scope::Default{}});
    if (!observed) {
      state.SkipWithError(observed.error().context.c_str());
      break;
    }
    // Kept as an observation keeps it, so that ids carry over alike.
    epochs->publish(observed->surface, observed->elements, &observed->tree);
    benchmark::DoNotOptimize(observed->tree.nodes.data());
  }
}

BENCHMARK(tree_walk)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(observe_over_socket)->Unit(benchmark::kMillisecond)->UseRealTime();

}  // namespace

int main(int argc, char** argv) {
  const int status = bench_ratio::run(argc, argv, {{"observe_over_socket/real_time", "tree_walk/real_time"}});
  std::fflush(stdout);
  bench::remove_private_dirs();
  ::_exit(status);  // the server's threads run until the process ends
}
