// The viewer codec's hot paths against memcpy of the same bytes in the same run: encoding a
// 200 KB video frame once per frame, small server messages, and decoding viewer messages.
#include <benchmark/benchmark.h>

#include <cstring>
#include <vector>

#include "ratio.h"
#include "viewer_protocol/codec.h"

namespace {

using namespace morvi_protocol;
using Bytes = std::vector<std::uint8_t>;

template <std::size_t N>
void memcpy_bytes(benchmark::State& state) {
  static const Bytes src(N, 0x5A);
  Bytes dst(N);
  for (auto _ : state) {
    std::memcpy(dst.data(), src.data(), N);
    benchmark::DoNotOptimize(dst.data());
    benchmark::ClobberMemory();
  }
}

void encode_video_frame_200k(benchmark::State& state) {
  const ServerMessage frame = VideoFrame{7, 1, 123456, 1, Bytes(200 * 1024 - 18, 0x41)};
  for (auto _ : state) {
    auto bytes = encode_server_message(frame);
    benchmark::DoNotOptimize((*bytes)->data());
  }
}

void encode_stats(benchmark::State& state) {
  const ServerMessage stats = Stats{100, 200, 300, 400, 2, 65536, 9};
  for (auto _ : state) {
    auto bytes = encode_server_message(stats);
    benchmark::DoNotOptimize((*bytes)->data());
  }
}

Bytes report_bytes() { return Bytes{3, 60, 0, 0, 0, 4, 0, 0, 0, 2, 0, 0, 0, 1, 0, 0, 0, 0, 0, 0, 0, 1}; }

Bytes hello_bytes() {
  Bytes b{1, 1, 0, 64, 0, 0, 0};
  b.insert(b.end(), 64, 'a');
  b.insert(b.end(), {1, 0, 0, 0});
  return b;
}

Bytes input_batch_bytes() {
  Bytes b{2, 100, 0, 0, 0};
  for (int i = 0; i < 100; ++i) b.insert(b.end(), {3, 1, 0, 0, 0, 2, 0, 0, 0});
  return b;
}

template <Bytes (*Make)()>
void decode(benchmark::State& state) {
  const Bytes payload = Make();
  for (auto _ : state) {
    auto message = decode_client_message(payload);
    benchmark::DoNotOptimize(message);
  }
}

BENCHMARK(memcpy_bytes<200 * 1024>)->Name("memcpy_200k");
BENCHMARK(encode_video_frame_200k);
BENCHMARK(memcpy_bytes<39>)->Name("memcpy_39");
BENCHMARK(encode_stats);
BENCHMARK(memcpy_bytes<22>)->Name("memcpy_22");
BENCHMARK(decode<report_bytes>)->Name("decode_report");
BENCHMARK(memcpy_bytes<75>)->Name("memcpy_75");
BENCHMARK(decode<hello_bytes>)->Name("decode_hello");
BENCHMARK(memcpy_bytes<905>)->Name("memcpy_905");
BENCHMARK(decode<input_batch_bytes>)->Name("decode_input_batch_100");

}  // namespace

int main(int argc, char** argv) {
  return bench_ratio::run(argc, argv,
                          {{"encode_video_frame_200k", "memcpy_200k"},
                           {"encode_stats", "memcpy_39"},
                           {"decode_report", "memcpy_22"},
                           {"decode_hello", "memcpy_75"},
                           {"decode_input_batch_100", "memcpy_905"}});
}
