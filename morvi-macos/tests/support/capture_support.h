// For the screenshot tests: decoding the WebP files they make, the desktop's pattern, and
// waiting for another thread.
#pragma once

#include <webp/decode.h>

#include <array>
#include <chrono>
#include <cmath>
#include <cstdint>
#include <cstring>
#include <optional>
#include <span>
#include <string>
#include <thread>
#include <vector>

namespace test {

struct Decoded {
  int width = 0;
  int height = 0;
  std::vector<std::uint8_t> rgba;
  std::array<std::uint8_t, 4> at(int i, int j) const {
    const auto* p = rgba.data() + (static_cast<std::size_t>(j) * width + i) * 4;
    return {p[0], p[1], p[2], p[3]};
  }
};

// The picture of a RIFF/WEBP file holding one VP8L (lossless) chunk and nothing else; none
// when the file is anything else.
inline std::optional<Decoded> decode_lossless(std::span<const std::uint8_t> file) {
  if (file.size() < 20 || std::memcmp(file.data(), "RIFF", 4) != 0 || std::memcmp(file.data() + 8, "WEBPVP8L", 8) != 0) {
    return std::nullopt;
  }
  std::uint32_t chunk = 0;
  std::memcpy(&chunk, file.data() + 16, 4);  // little-endian on this machine
  if (20 + chunk + (chunk & 1) != file.size()) return std::nullopt;
  Decoded out;
  std::uint8_t* pixels = WebPDecodeRGBA(file.data(), file.size(), &out.width, &out.height);
  if (!pixels) return std::nullopt;
  out.rgba.assign(pixels, pixels + static_cast<std::size_t>(out.width) * out.height * 4);
  WebPFree(pixels);
  return out;
}

// Window n's pattern at its window-local point, as R, G, B, A.
inline std::array<std::uint8_t, 4> pattern(std::uint32_t n, double lx, double ly) {
  return {static_cast<std::uint8_t>(static_cast<std::int64_t>(std::floor(lx)) & 255),
          static_cast<std::uint8_t>(static_cast<std::int64_t>(std::floor(ly)) & 255),
          static_cast<std::uint8_t>(n & 255), 255};
}
inline constexpr std::array<std::uint8_t, 4> DESKTOP{32, 32, 32, 255};

// Polls until `pred` holds; the test's own time limit bounds it.
template <typename Pred>
void eventually(Pred pred) {
  while (!pred()) std::this_thread::sleep_for(std::chrono::milliseconds(1));
}

}  // namespace test
