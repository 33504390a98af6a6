// The platform layer's hot paths: main-queue round trips, world snapshots, the window list.
#include <benchmark/benchmark.h>

#include "platform/run_loop.h"
#include "platform/window_server.h"
#include "platform/world.h"

namespace {

// Posting a batch of jobs and serving them on the main loop (the benchmark runs on the main thread).
void main_queue_round_trip(benchmark::State& state) {
  const auto batch = state.range(0);
  for (auto _ : state) {
    int ran = 0;
    for (int i = 0; i < batch; ++i) platform::main_queue::post([&] { ++ran; });
    while (ran < batch) platform::RunLoop::main()->run_in_mode(platform::DEFAULT_MODE, 0, true);
    benchmark::DoNotOptimize(ran);
  }
  state.SetItemsProcessed(state.iterations() * batch);
}
BENCHMARK(main_queue_round_trip)->Arg(1)->Arg(64);

void world_snapshot(benchmark::State& state) {
  platform::world::reset();
  for (auto _ : state) benchmark::DoNotOptimize(platform::world::snapshot());
}
BENCHMARK(world_snapshot);

void window_list_on_screen(benchmark::State& state) {
  platform::world::reset();
  for (auto _ : state)
    benchmark::DoNotOptimize(platform::window_server::window_list(platform::window_server::ListOption::OnScreenOnly));
}
BENCHMARK(window_list_on_screen);

}  // namespace

BENCHMARK_MAIN();
