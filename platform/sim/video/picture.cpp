// Deinterleaving and letterboxing of '420v' frames.
#include "picture.h"

#include <algorithm>
#include <cstring>

namespace platform::video::detail {

bool letterbox(const capture::PixelBuffer& buffer, I420& out) {
  const std::uint8_t* luma = buffer.base_address_of_plane(0);
  const std::uint8_t* chroma = buffer.base_address_of_plane(1);
  const std::size_t sw = buffer.width_of_plane(0), sh = buffer.height_of_plane(0);
  const std::size_t luma_row = buffer.bytes_per_row_of_plane(0), chroma_row = buffer.bytes_per_row_of_plane(1);
  if (!luma || !chroma || sw == 0 || sh == 0 || buffer.width_of_plane(1) * 2 < sw ||
      buffer.height_of_plane(1) * 2 < sh) {
    return false;
  }
  const std::size_t W = static_cast<std::size_t>(out.width), H = static_cast<std::size_t>(out.height);
  out.y.resize(W * H);  // kept for frames of other sizes
  out.u.resize(W * H / 4);
  out.v.resize(W * H / 4);

  out.luma = nullptr;
  if (sw == W && sh == H) {  // the usual case: luma in place, chroma deinterleaved
    out.luma = luma;
    out.luma_stride = static_cast<int>(luma_row);
    for (std::size_t r = 0; r < H / 2; ++r) {
      const std::uint8_t* in = chroma + r * chroma_row;
      std::uint8_t* u = out.u.data() + r * (W / 2);
      std::uint8_t* v = out.v.data() + r * (W / 2);
      for (std::size_t c = 0; c < W / 2; ++c) {
        u[c] = in[2 * c];
        v[c] = in[2 * c + 1];
      }
    }
    return true;
  }

  std::fill(out.y.begin(), out.y.end(), 16);
  std::fill(out.u.begin(), out.u.end(), 128);
  std::fill(out.v.begin(), out.v.end(), 128);
  // Fitted size, even, at least 2 x 2, and its even offset.
  std::size_t fw = W, fh = H;
  if (sw * H > sh * W) {
    fh = std::max<std::size_t>(2, (sh * W / sw) & ~std::size_t{1});
  } else {
    fw = std::max<std::size_t>(2, (sw * H / sh) & ~std::size_t{1});
  }
  const std::size_t ox = (W - fw) / 2 & ~std::size_t{1}, oy = (H - fh) / 2 & ~std::size_t{1};
  // Nearest sample, taken at the centre of each output pixel.
  for (std::size_t r = 0; r < fh; ++r) {
    const std::size_t sr = std::min(sh - 1, (2 * r + 1) * sh / (2 * fh));
    std::uint8_t* dst = out.y.data() + (oy + r) * W + ox;
    const std::uint8_t* src = luma + sr * luma_row;
    for (std::size_t c = 0; c < fw; ++c) dst[c] = src[std::min(sw - 1, (2 * c + 1) * sw / (2 * fw))];
  }
  const std::size_t cw = fw / 2, ch = fh / 2, scw = (sw + 1) / 2, sch = (sh + 1) / 2;
  for (std::size_t r = 0; r < ch; ++r) {
    const std::size_t sr = std::min(sch - 1, (2 * r + 1) * sch / (2 * ch));
    const std::uint8_t* src = chroma + sr * chroma_row;
    std::uint8_t* u = out.u.data() + (oy / 2 + r) * (W / 2) + ox / 2;
    std::uint8_t* v = out.v.data() + (oy / 2 + r) * (W / 2) + ox / 2;
    for (std::size_t c = 0; c < cw; ++c) {
      const std::size_t sc = std::min(scw - 1, (2 * c + 1) * scw / (2 * cw));
      u[c] = src[2 * sc];
      v[c] = src[2 * sc + 1];
    }
  }
  return true;
}

}  // namespace platform::video::detail
