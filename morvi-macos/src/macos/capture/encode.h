// The last step of every screenshot: the captured pixels, cropped to the clip, as a lossless WebP
// file and the record that describes it.
#pragma once

#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <vector>

#include "error.h"
#include "macos/capture/filters.h"
#include "model/bounds.h"
#include "model/screenshot.h"
#include "platform/capture.h"
#include "platform/clock.h"

namespace macos::capture {

// Pixels the caller owns and keeps valid during the call.
struct Pixels {
  const std::uint8_t* data = nullptr;
  std::uint64_t length = 0;  // bytes readable from data
  std::uint64_t width = 0;
  std::uint64_t height = 0;
  std::uint64_t bytes_per_row = 0;
  bool rgba = false;  // R, G, B, A; else B, G, R, A
  bool alpha = true;  // false: the fourth byte is padding, and the image is opaque
};

struct Encoded {
  model::Screenshot screenshot;
  std::vector<std::uint8_t> webp;
};

// libwebp's lossless effort (0 fastest to 9 smallest) and whether it may use a second thread,
// chosen by bench/screenshot_encode.cpp on two cores: the lowest level whose files are smaller
// than PNG's on both benchmark pictures, with a 2880 x 1800 encode of at most 750 ms.
// Measured with `taskset -c 0,1` (release build, cores shared with other builds), 2880 x 1800:
//
//   level threads   painted ms   bytes    desktop-like ms   bytes
//   PNG (libpng default level)   31313                      1210445
//       0   no          233.7    88216             330.8    1975960   larger than PNG
//       0   yes         332.1    88216             397.8    1975960
//       1   no          444.0     2332             715.1     971404   <- chosen
//       1   yes         461.0     2332             592.5     971404
//       2   no          738.3     2330            1075.8     963430   over 750 ms
//       2   yes         771.1     2330            1035.8     963430
//       9   no         2974.7     2358            6122.2     922494
//
// A second run gave level 1 at 484.8 / 718.8 ms without the thread and 487.2 / 770.9 ms with
// it: the thread makes no steady difference for lossless, so it stays off.
inline constexpr int WEBP_LEVEL = 1;
inline constexpr bool WEBP_THREADS = false;

inline constexpr std::uint64_t MAX_WEBP_BYTES = 33'554'432;

// Crops, converts to RGBA and encodes. The clip is in points relative to the geometry's rect.
// libwebp refuses sides over 16383 pixels, so a 16384-pixel side fails with
// "WebP encoding failed: {}" like every larger one.
Result<Encoded> encode(const Pixels& pixels, const Geometry& geometry, const std::optional<model::Bounds>& clip,
                       platform::clock::Instant deadline);

// The same for an image of the screenshot manager, in whichever supported layout it comes.
Result<Encoded> encode_image(const platform::capture::Image& image, const Geometry& geometry,
                             const std::optional<model::Bounds>& clip, platform::clock::Instant deadline);

// The bare encoder: RGBA rows of width x 4 bytes, lossless, at the given level. On failure the
// text of libwebp's error.
std::expected<std::vector<std::uint8_t>, std::string> webp_lossless(const std::uint8_t* rgba, std::uint64_t width,
                                                                    std::uint64_t height, int level = WEBP_LEVEL,
                                                                    bool threads = WEBP_THREADS);
// The same, taking the rows, which it frees as soon as the encoder has its own copy of them: a
// full-screen picture is then not held twice for the length of its encoding.
std::expected<std::vector<std::uint8_t>, std::string> webp_lossless(std::vector<std::uint8_t>&& rgba,
                                                                    std::uint64_t width, std::uint64_t height,
                                                                    int level = WEBP_LEVEL,
                                                                    bool threads = WEBP_THREADS);

}  // namespace macos::capture
