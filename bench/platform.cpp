// The platform layer's hot paths: main-queue round trips, world snapshots, the window list; each
// against a plain local equivalent in the same run (a local job queue, a copy of the same data).
#include <benchmark/benchmark.h>

#include <deque>
#include <functional>

#include "platform/run_loop.h"
#include "platform/window_server.h"
#include "platform/world.h"
#include "ratio.h"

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

// The same jobs through a plain queue on the same thread.
void local_queue_round_trip(benchmark::State& state) {
  const auto batch = state.range(0);
  std::deque<std::function<void()>> queue;
  for (auto _ : state) {
    int ran = 0;
    for (int i = 0; i < batch; ++i) queue.emplace_back([&] { ++ran; });
    while (!queue.empty()) {
      queue.front()();
      queue.pop_front();
    }
    benchmark::DoNotOptimize(ran);
  }
  state.SetItemsProcessed(state.iterations() * batch);
}
BENCHMARK(local_queue_round_trip)->Arg(1)->Arg(64);

void world_snapshot(benchmark::State& state) {
  platform::world::reset();
  for (auto _ : state) benchmark::DoNotOptimize(platform::world::snapshot());
}
BENCHMARK(world_snapshot);

// A copy of the same world, held locally (no lock, no sharing).
void copy_world(benchmark::State& state) {
  platform::world::reset();
  const auto world = platform::world::snapshot();
  for (auto _ : state) {
    auto copy = world;
    benchmark::DoNotOptimize(copy);
  }
}
BENCHMARK(copy_world);

void window_list_on_screen(benchmark::State& state) {
  platform::world::reset();
  for (auto _ : state)
    benchmark::DoNotOptimize(platform::window_server::window_list(platform::window_server::ListOption::OnScreenOnly));
}
BENCHMARK(window_list_on_screen);

// A copy of the same list, built once.
void copy_window_list(benchmark::State& state) {
  platform::world::reset();
  const auto list = platform::window_server::window_list(platform::window_server::ListOption::OnScreenOnly);
  for (auto _ : state) {
    auto copy = list;
    benchmark::DoNotOptimize(copy);
  }
}
BENCHMARK(copy_window_list);

}  // namespace

int main(int argc, char** argv) {
  return bench_ratio::run(argc, argv,
                          {{"main_queue_round_trip/1", "local_queue_round_trip/1"},
                           {"main_queue_round_trip/64", "local_queue_round_trip/64"},
                           {"world_snapshot", "copy_world"},
                           {"window_list_on_screen", "copy_window_list"}});
}
