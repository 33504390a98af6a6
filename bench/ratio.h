// Runs the registered benchmarks and then prints each named pair as a ratio of real time per
// iteration ("annexb / memcpy: 1.8x"), so that figures from different machines compare. The
// output is plain text (no colour codes), so that it reads the same in a file or a log.
#pragma once

#include <benchmark/benchmark.h>

#include <cstdio>
#include <functional>
#include <map>
#include <string>
#include <utility>
#include <vector>

namespace bench_ratio {

class Reporter : public benchmark::ConsoleReporter {
 public:
  Reporter() : ConsoleReporter(OO_Tabular) {}

  void ReportRuns(const std::vector<Run>& runs) override {
    for (const auto& run : runs) {
      if (run.run_type == Run::RT_Iteration && run.iterations > 0) {
        ns_[run.benchmark_name()] = run.GetAdjustedRealTime() * multiplier(run.time_unit);
      }
    }
    ConsoleReporter::ReportRuns(runs);
  }

  void print(const std::vector<std::pair<std::string, std::string>>& pairs) const {
    std::printf("\nratios of real time per iteration:\n");
    for (const auto& [measured, baseline] : pairs) {
      const auto m = ns_.find(measured), b = ns_.find(baseline);
      if (m == ns_.end() || b == ns_.end() || b->second <= 0) continue;
      std::printf("  %-44s / %-28s %6.2fx\n", measured.c_str(), baseline.c_str(), m->second / b->second);
    }
  }

 private:
  static double multiplier(benchmark::TimeUnit unit) {
    switch (unit) {
      case benchmark::kSecond: return 1e9;
      case benchmark::kMillisecond: return 1e6;
      case benchmark::kMicrosecond: return 1e3;
      default: return 1;
    }
  }
  std::map<std::string, double> ns_;
};

// Runs the registered benchmarks on the plain console reporter, then `print` (a program's own
// figures, where its ratios are not of real time); 1 for arguments it does not know.
inline int run_then(int argc, char** argv, const std::function<void()>& print) {
  benchmark::Initialize(&argc, argv);
  if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 1;
  benchmark::ConsoleReporter reporter(benchmark::ConsoleReporter::OO_Tabular);
  benchmark::RunSpecifiedBenchmarks(&reporter);
  print();
  benchmark::Shutdown();
  std::fflush(stdout);
  return 0;
}

inline int run(int argc, char** argv, const std::vector<std::pair<std::string, std::string>>& pairs) {
  benchmark::Initialize(&argc, argv);
  if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 1;
  Reporter reporter;
  benchmark::RunSpecifiedBenchmarks(&reporter);
  reporter.print(pairs);
  benchmark::Shutdown();
  return 0;
}

}  // namespace bench_ratio
