// `icon` answered from the cache against `status`, both round trips on the same connection to the
// server in the same run: what the cache lookup and the icon's body add to the lightest request.
// Beside them, an icon rendered without the cache (48x48 bitmap, drawing, PNG) on this thread.
#include <benchmark/benchmark.h>

#include <unistd.h>

#include <cstdio>
#include <string>

#include <nlohmann/json.hpp>

#include "macos/apps/icon.h"
#include "ratio.h"
#include "server.h"

namespace {

constexpr const char* APP = "com.apple.TextEdit";

void requests(benchmark::State& state, const std::string& request, const char* expect) {
  static const int fd = bench::connect_to(bench::server().path);  // shared by both round trips
  std::string bodies;
  bench::round_trips(state, fd, request, expect, &bodies);
}

void status_round_trip(benchmark::State& state) { requests(state, bench::frame("status", nlohmann::json::object()), "\"version\""); }
void icon_cached_round_trip(benchmark::State& state) {
  requests(state, bench::frame("icon", {{"bundleIdentifier", APP}}), "\"png\"");
}

// Rendered every time: a cache that keeps nothing.
void icon_render(benchmark::State& state) {
  macos::icon::Cache keeps_nothing(0);
  for (auto _ : state) {
    auto png = macos::icon::icon(APP, keeps_nothing);
    if (!png || !*png) {
      state.SkipWithError("the icon did not render");
      break;
    }
    benchmark::DoNotOptimize((**png)->data());
  }
}

BENCHMARK(status_round_trip)->UseRealTime();
BENCHMARK(icon_cached_round_trip)->UseRealTime();
BENCHMARK(icon_render)->Unit(benchmark::kMicrosecond)->UseRealTime();

}  // namespace

int main(int argc, char** argv) {
  // The icon is rendered once here, on the process's main thread, so that every request over the
  // socket is answered from the cache.
  if (auto png = macos::icon::icon(APP); !png || !*png) {
    std::fprintf(stderr, "bench_apps: %s has no icon on the simulated desktop\n", APP);
    return 1;
  }
  const int status = bench_ratio::run(argc, argv,
                                      {{"icon_cached_round_trip/real_time", "status_round_trip/real_time"},
                                       {"icon_render/real_time", "status_round_trip/real_time"}});
  std::fflush(stdout);
  bench::remove_private_dirs();
  ::_exit(status);  // the server's threads run until the process ends
}
