// Annex B conversion of a 200 KB key frame (parameter sets and four slices), against memcpy of
// the same number of bytes in the same run.
#include <benchmark/benchmark.h>

#include <cstring>
#include <random>
#include <vector>

#include "macos/stream/annexb.h"
#include "ratio.h"

namespace {

using macos::stream::annexb::Bytes;

constexpr std::size_t SLICES = 4;
constexpr std::size_t SLICE_BYTES = 50 * 1024;

struct AccessUnit {
  Bytes data;  // 4-byte big-endian lengths
  std::vector<Bytes> parameter_sets;
  std::size_t output_size = 0;
};

const AccessUnit& access_unit() {
  static const AccessUnit au = [] {
    AccessUnit a;
    std::mt19937 random(7);
    for (std::size_t s = 0; s < SLICES; ++s) {
      const auto n = static_cast<std::uint32_t>(SLICE_BYTES);
      a.data.insert(a.data.end(), {std::uint8_t(n >> 24), std::uint8_t(n >> 16), std::uint8_t(n >> 8), std::uint8_t(n)});
      a.data.push_back(s == 0 ? 0x65 : 0x41);
      for (std::size_t i = 1; i < SLICE_BYTES; ++i) a.data.push_back(static_cast<std::uint8_t>(random()));
    }
    a.parameter_sets = {{0x67, 0x42, 0xC0, 0x1F, 0xDA, 0x01, 0x40, 0x16, 0xE8, 0x40, 0x00, 0x00, 0x03, 0x00, 0x40},
                        {0x68, 0xCE, 0x3C, 0x80}};
    a.output_size = macos::stream::annexb::from_length_prefixed(a.data, 4, a.parameter_sets)->size();
    return a;
  }();
  return au;
}

void memcpy_200k(benchmark::State& state) {
  const auto& au = access_unit();
  Bytes dst(au.output_size);
  for (auto _ : state) {
    std::memcpy(dst.data(), au.data.data(), std::min(au.data.size(), dst.size()));
    benchmark::DoNotOptimize(dst.data());
    benchmark::ClobberMemory();
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * au.data.size()));
}

void copy_into_new_vector_200k(benchmark::State& state) {
  const auto& au = access_unit();
  for (auto _ : state) {
    Bytes copy(au.data.begin(), au.data.end());
    benchmark::DoNotOptimize(copy.data());
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * au.data.size()));
}

void annexb_200k(benchmark::State& state) {
  const auto& au = access_unit();
  for (auto _ : state) {
    auto out = macos::stream::annexb::from_length_prefixed(au.data, 4, au.parameter_sets);
    benchmark::DoNotOptimize(out->data());
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * au.data.size()));
}

void sps_rewrite(benchmark::State& state) {
  const Bytes sps{0x67, 0x64, 0x00, 0x1F, 0xAC, 0xD9, 0x40, 0x50, 0x05, 0xBB, 0x01, 0x10, 0x00,
                  0x00, 0x03, 0x00, 0x10, 0x00, 0x00, 0x03, 0x03, 0xC0, 0xF1, 0x83, 0x19, 0x60};
  for (auto _ : state) {
    auto out = macos::stream::annexb::without_reordering(sps);
    benchmark::DoNotOptimize(out);
  }
}

BENCHMARK(memcpy_200k);
BENCHMARK(copy_into_new_vector_200k);
BENCHMARK(annexb_200k);
BENCHMARK(sps_rewrite);

}  // namespace

int main(int argc, char** argv) {
  return bench_ratio::run(argc, argv,
                          {{"annexb_200k", "memcpy_200k"}, {"copy_into_new_vector_200k", "memcpy_200k"}});
}
