// The viewer encoder per 1440 x 900 frame, delta and key, against the H.264 library it stands on
// (OpenH264's EncodeFrame with the same settings) on the same frames in the same run. The
// encoder's extra work is the '420v' deinterleave, the hand-over from the session's callback
// thread and the Annex B conversion; the goal is at most 1.25x. Measure in a release build:
//   taskset -c 0,1 build/release/bench/bench_stream_encode
#include <benchmark/benchmark.h>
#include <wels/codec_api.h>

#include <cstdio>
#include <memory>
#include <vector>

#include "macos/stream/encode.h"
#include "platform/capture.h"
#include "ratio.h"
#include "../platform/sim/video/encoder_params.h"

namespace {

namespace pc = platform::capture;
using macos::stream::encode::Encoder;
using macos::stream::encode::Rate;

constexpr int W = 1440, H = 900, FRAMES = 8, BIT_RATE = 5'000'000, FPS = 60;

// A desktop-like picture: flat panels and a text-like window that moves a little every frame.
std::uint8_t luma_at(int x, int y, int frame) {
  const int wx = 200 + frame * 12, wy = 150 + frame * 6;
  if (x >= wx && x < wx + 700 && y >= wy && y < wy + 450) {
    const int lx = x - wx, ly = y - wy;
    if (ly < 24) return 90;
    return (ly % 18 < 11 && (lx / 7 + ly / 18) % 5 != 0 && (lx * 31 + ly * 17) % 13 < 6) ? 40 : 225;
  }
  return static_cast<std::uint8_t>(60 + (x / 90 + y / 75) % 3 * 20);
}

struct Frames {
  std::vector<std::shared_ptr<pc::PixelBuffer>> nv12;
  std::vector<std::vector<std::uint8_t>> i420;  // Y, then U, then V, tight rows
};

const Frames& frames() {
  static const Frames all = [] {
    Frames f;
    for (int n = 0; n < FRAMES; ++n) {
      auto [status, buffer] = pc::create_pixel_buffer(W, H, pc::PIXEL_FORMAT_420V, nlohmann::json::object());
      if (status != 0) std::abort();
      buffer->lock_base_address(false);
      std::uint8_t* y = buffer->writable_base_address_of_plane(0);
      std::uint8_t* uv = buffer->writable_base_address_of_plane(1);
      const std::size_t row = buffer->bytes_per_row_of_plane(0), crow = buffer->bytes_per_row_of_plane(1);
      std::vector<std::uint8_t> planar(W * H * 3 / 2);
      for (int r = 0; r < H; ++r) {
        for (int c = 0; c < W; ++c) planar[r * W + c] = y[r * row + c] = luma_at(c, r, n);
      }
      for (int r = 0; r < H / 2; ++r) {
        for (int c = 0; c < W / 2; ++c) {
          const auto u = static_cast<std::uint8_t>(128 + (c + n) % 7), v = static_cast<std::uint8_t>(128 - r % 5);
          uv[r * crow + 2 * c] = planar[W * H + r * (W / 2) + c] = u;
          uv[r * crow + 2 * c + 1] = planar[W * H * 5 / 4 + r * (W / 2) + c] = v;
        }
      }
      buffer->unlock_base_address(false);
      f.nv12.push_back(std::move(buffer));
      f.i420.push_back(std::move(planar));
    }
    return f;
  }();
  return all;
}

void encoder_frames(benchmark::State& state, bool key) {
  auto encoder = Encoder::open(W, H, BIT_RATE, FPS, Rate::LowLatency);
  if (!encoder) {
    state.SkipWithError("no encoder");
    return;
  }
  const auto& f = frames();
  std::uint64_t n = 0, bytes = 0;
  (void)encoder->encode(f.nv12[0], 0, true);
  for (auto _ : state) {
    ++n;
    auto out = encoder->encode(f.nv12[n % FRAMES], n * 16'667, key);
    if (!out) {
      state.SkipWithError("encode failed");
      return;
    }
    if (const auto* frame = std::get_if<macos::stream::encode::Output::Frame>(&out->value)) bytes += frame->bytes.size();
  }
  state.counters["bytes_per_frame"] = static_cast<double>(bytes) / static_cast<double>(std::max<std::uint64_t>(1, n));
}

// The library alone, configured as the stand-in configures it.
void library_frames(benchmark::State& state, bool key) {
  ISVCEncoder* encoder = nullptr;
  if (WelsCreateSVCEncoder(&encoder) != 0 || !encoder) {
    state.SkipWithError("no encoder");
    return;
  }
  int quiet = WELS_LOG_QUIET;
  encoder->SetOption(ENCODER_OPTION_TRACE_LEVEL, &quiet);
  SEncParamExt p;
  platform::video::detail::encoder_params(*encoder, p, W, H, BIT_RATE, FPS);
  if (encoder->InitializeExt(&p) != 0) {
    WelsDestroySVCEncoder(encoder);
    state.SkipWithError("initialize failed");
    return;
  }
  const auto& f = frames();
  std::uint64_t n = 0, bytes = 0;
  auto encode = [&](std::uint64_t i, bool force) {
    auto& planar = f.i420[i % FRAMES];
    SSourcePicture pic{};
    pic.iColorFormat = videoFormatI420;
    pic.iPicWidth = W;
    pic.iPicHeight = H;
    pic.iStride[0] = W;
    pic.iStride[1] = pic.iStride[2] = W / 2;
    pic.pData[0] = const_cast<std::uint8_t*>(planar.data());
    pic.pData[1] = pic.pData[0] + W * H;
    pic.pData[2] = pic.pData[1] + W * H / 4;
    pic.uiTimeStamp = static_cast<long long>(i * 1000 / FPS);
    if (force) encoder->ForceIntraFrame(true);
    SFrameBSInfo info{};
    const int rc = encoder->EncodeFrame(&pic, &info);
    for (int l = 0; l < info.iLayerNum; ++l) {
      for (int u = 0; u < info.sLayerInfo[l].iNalCount; ++u) {
        bytes += static_cast<std::uint64_t>(info.sLayerInfo[l].pNalLengthInByte[u]);
      }
    }
    return rc;
  };
  encode(0, true);
  bytes = 0;  // the priming key frame is not one of the frames measured, as on the encoder's side
  for (auto _ : state) {
    if (encode(++n, key) != 0) {
      state.SkipWithError("encode failed");
      break;
    }
  }
  state.counters["bytes_per_frame"] = static_cast<double>(bytes) / static_cast<double>(std::max<std::uint64_t>(1, n));
  encoder->Uninitialize();
  WelsDestroySVCEncoder(encoder);
}

BENCHMARK_CAPTURE(encoder_frames, delta, false)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK_CAPTURE(library_frames, delta, false)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK_CAPTURE(encoder_frames, key, true)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK_CAPTURE(library_frames, key, true)->Unit(benchmark::kMillisecond)->UseRealTime();

}  // namespace

int main(int argc, char** argv) {
  return bench_ratio::run(argc, argv, {{"encoder_frames/delta/real_time", "library_frames/delta/real_time"},
                                       {"encoder_frames/key/real_time", "library_frames/key/real_time"}});
}
