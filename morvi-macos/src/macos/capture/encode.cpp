#include "macos/capture/encode.h"

#include <webp/encode.h>

#include <algorithm>
#include <cmath>
#include <cstring>
#include <limits>
#include <new>
#include <string>

#include <fmt/format.h>

#include "actions/text.h"

namespace macos::capture {
namespace {

using error::Code;
namespace pc = platform::capture;

// The name of libwebp's error, as its header names it.
std::string_view encoder_error_name(WebPEncodingError e) {
  switch (e) {
    case VP8_ENC_OK: return "VP8_ENC_OK";
    case VP8_ENC_ERROR_OUT_OF_MEMORY: return "VP8_ENC_ERROR_OUT_OF_MEMORY";
    case VP8_ENC_ERROR_BITSTREAM_OUT_OF_MEMORY: return "VP8_ENC_ERROR_BITSTREAM_OUT_OF_MEMORY";
    case VP8_ENC_ERROR_NULL_PARAMETER: return "VP8_ENC_ERROR_NULL_PARAMETER";
    case VP8_ENC_ERROR_INVALID_CONFIGURATION: return "VP8_ENC_ERROR_INVALID_CONFIGURATION";
    case VP8_ENC_ERROR_BAD_DIMENSION: return "VP8_ENC_ERROR_BAD_DIMENSION";
    case VP8_ENC_ERROR_PARTITION0_OVERFLOW: return "VP8_ENC_ERROR_PARTITION0_OVERFLOW";
    case VP8_ENC_ERROR_PARTITION_OVERFLOW: return "VP8_ENC_ERROR_PARTITION_OVERFLOW";
    case VP8_ENC_ERROR_BAD_WRITE: return "VP8_ENC_ERROR_BAD_WRITE";
    case VP8_ENC_ERROR_FILE_TOO_BIG: return "VP8_ENC_ERROR_FILE_TOO_BIG";
    case VP8_ENC_ERROR_USER_ABORT: return "VP8_ENC_ERROR_USER_ABORT";
    case VP8_ENC_ERROR_LAST: break;
  }
  return "unknown libwebp error";
}

// A pixel index from a product of the scale, clamped to 0 and above, saturating beyond u64.
std::uint64_t to_index(double v) {
  if (!(v > 0)) return 0;
  if (v >= 18446744073709551616.0) return std::numeric_limits<std::uint64_t>::max();
  return static_cast<std::uint64_t>(v);
}

error::Error webp_failed(std::string_view why) {
  return error::Error(Code::CaptureFailed, fmt::format("WebP encoding failed: {}", why));
}

// The encoder; with `imported`, the rows it points to are freed as soon as the encoder holds its
// own copy of them.
std::expected<std::vector<std::uint8_t>, std::string> lossless(const std::uint8_t* rgba, std::uint64_t width,
                                                               std::uint64_t height, int level, bool threads,
                                                               std::vector<std::uint8_t>* imported) {
  // The callers keep within the pixel budget, so the sides and the row length fit an int.
  constexpr std::uint64_t INT_LIMIT = static_cast<std::uint64_t>(std::numeric_limits<int>::max());
  if (width == 0 || height == 0 || width > INT_LIMIT / 4 || height > INT_LIMIT) {
    return std::unexpected(std::string(encoder_error_name(VP8_ENC_ERROR_BAD_DIMENSION)));
  }
  WebPConfig config;
  if (!WebPConfigInit(&config) || !WebPConfigLosslessPreset(&config, level)) {
    return std::unexpected(std::string(encoder_error_name(VP8_ENC_ERROR_INVALID_CONFIGURATION)));
  }
  config.exact = 1;  // keep the colour under transparent pixels: lossless means every byte back
  config.thread_level = threads ? 1 : 0;
  if (!WebPValidateConfig(&config)) {
    return std::unexpected(std::string(encoder_error_name(VP8_ENC_ERROR_INVALID_CONFIGURATION)));
  }
  WebPPicture picture;
  if (!WebPPictureInit(&picture)) {
    return std::unexpected(std::string(encoder_error_name(VP8_ENC_ERROR_INVALID_CONFIGURATION)));
  }
  picture.use_argb = 1;
  picture.width = static_cast<int>(width);
  picture.height = static_cast<int>(height);
  WebPMemoryWriter writer;
  WebPMemoryWriterInit(&writer);
  picture.writer = WebPMemoryWrite;
  picture.custom_ptr = &writer;
  bool ok = WebPPictureImportRGBA(&picture, rgba, static_cast<int>(width * 4));
  if (imported) std::vector<std::uint8_t>().swap(*imported);
  ok = ok && WebPEncode(&config, &picture);
  const WebPEncodingError code = picture.error_code;
  WebPPictureFree(&picture);
  std::expected<std::vector<std::uint8_t>, std::string> out;
  if (ok) {
    try {
      out = std::vector<std::uint8_t>(writer.mem, writer.mem + writer.size);
    } catch (const std::bad_alloc&) {
      out = std::unexpected(std::string(encoder_error_name(VP8_ENC_ERROR_OUT_OF_MEMORY)));
    }
  } else {
    out = std::unexpected(std::string(encoder_error_name(code == VP8_ENC_OK ? VP8_ENC_ERROR_OUT_OF_MEMORY : code)));
  }
  WebPMemoryWriterClear(&writer);
  return out;
}

}  // namespace

std::expected<std::vector<std::uint8_t>, std::string> webp_lossless(const std::uint8_t* rgba, std::uint64_t width,
                                                                    std::uint64_t height, int level, bool threads) {
  return lossless(rgba, width, height, level, threads, nullptr);
}

std::expected<std::vector<std::uint8_t>, std::string> webp_lossless(std::vector<std::uint8_t>&& rgba,
                                                                    std::uint64_t width, std::uint64_t height,
                                                                    int level, bool threads) {
  return lossless(rgba.data(), width, height, level, threads, &rgba);
}

Result<Encoded> encode(const Pixels& pixels, const Geometry& geometry, const std::optional<model::Bounds>& clip,
                       platform::clock::Instant deadline) {
  std::uint64_t total = 0;
  if (pixels.width == 0 || pixels.height == 0 || __builtin_mul_overflow(pixels.width, pixels.height, &total) ||
      total > MAX_PIXELS) {
    return fail(Code::TooLarge, std::string(TOO_MANY_PIXELS));
  }

  const double s = geometry.scale;
  std::uint64_t x0 = 0, y0 = 0, x1 = pixels.width, y1 = pixels.height;
  model::Bounds content = geometry.rect;
  if (clip) {
    const auto& c = *clip;
    x0 = to_index(std::floor(s * c.x));
    y0 = to_index(std::floor(s * c.y));
    x1 = std::min(to_index(std::ceil(s * (c.x + c.width))), pixels.width);
    y1 = std::min(to_index(std::ceil(s * (c.y + c.height))), pixels.height);
    if (x1 <= x0 || y1 <= y0) {
      return fail(Code::BadTarget,
                  fmt::format("Screenshot clip [{}, {}, {}, {}] is outside the captured surface",
                              actions::text::shortest(c.x), actions::text::shortest(c.y),
                              actions::text::shortest(c.width), actions::text::shortest(c.height)));
    }
    content = model::Bounds{geometry.rect.x + static_cast<double>(x0) / s, geometry.rect.y + static_cast<double>(y0) / s,
                            static_cast<double>(x1 - x0) / s, static_cast<double>(y1 - y0) / s};
  }

  // Row r of the crop is row y0 + r of the frame; only the crop's bytes of it are copied.
  const std::uint64_t crop_w = x1 - x0, crop_h = y1 - y0, row_bytes = crop_w * 4;
  std::vector<std::uint8_t> rgba;
  try {
    rgba.resize(row_bytes * crop_h);
  } catch (const std::bad_alloc&) {
    return fail(webp_failed(encoder_error_name(VP8_ENC_ERROR_OUT_OF_MEMORY)));
  }
  for (std::uint64_t r = 0; r < crop_h; ++r) {
    std::uint64_t start = 0, end = 0;
    if (__builtin_mul_overflow(y0 + r, pixels.bytes_per_row, &start) || __builtin_add_overflow(start, x0 * 4, &start) ||
        __builtin_add_overflow(start, row_bytes, &end) || end > pixels.length) {
      return fail(Code::CaptureFailed, "Captured frame is shorter than its geometry");
    }
    std::uint8_t* dst = rgba.data() + r * row_bytes;
    std::memcpy(dst, pixels.data + start, row_bytes);
    if (!pixels.rgba) {
      for (std::uint64_t i = 0; i < row_bytes; i += 4) std::swap(dst[i], dst[i + 2]);
    }
    // A padding byte is no alpha: left as delivered it could make the picture transparent.
    if (!pixels.alpha) {
      for (std::uint64_t i = 3; i < row_bytes; i += 4) dst[i] = 255;
    }
  }

  if (platform::clock::now() >= deadline) return fail(deadline_error());

  auto webp = webp_lossless(std::move(rgba), crop_w, crop_h);
  if (!webp) return fail(webp_failed(webp.error()));
  if (webp->size() > MAX_WEBP_BYTES) return fail(Code::TooLarge, "Encoded WebP exceeds 32 MiB");

  Encoded out;
  out.screenshot.width = crop_w;
  out.screenshot.height = crop_h;
  out.screenshot.content_rect = content;
  out.screenshot.point_pixel_scale = s;
  out.screenshot.format = "webp";
  out.screenshot.source = geometry.mode.is_window() ? "window" : "display";
  if (geometry.mode.is_window()) out.screenshot.fallback = geometry.mode.reason;
  out.webp = std::move(*webp);
  return out;
}

Result<Encoded> encode_image(const pc::Image& image, const Geometry& geometry, const std::optional<model::Bounds>& clip,
                             platform::clock::Instant deadline) {
  const std::uint32_t order = image.bitmap_info & pc::BYTE_ORDER_MASK;
  const auto alpha = static_cast<pc::AlphaInfo>(image.alpha_info());
  const bool alpha_first = alpha == pc::AlphaInfo::PremultipliedFirst || alpha == pc::AlphaInfo::First ||
                           alpha == pc::AlphaInfo::NoneSkipFirst;
  const bool little = order == pc::BYTE_ORDER_32_LITTLE;
  if (alpha_first != little) return fail(Code::CaptureFailed, "Screenshot has an unsupported pixel layout");
  if (image.bits_per_pixel != 32) return fail(Code::CaptureFailed, "Screenshot is not 32 bits per pixel");
  std::optional<pc::Data> data;
  if (image.provider) data = pc::provider_copy_data(*image.provider);
  if (!data) return fail(Code::CaptureFailed, "Screenshot pixels are unreadable");

  Pixels pixels;
  pixels.data = data->byte_ptr();
  pixels.length = pixels.data ? data->length() : 0;
  pixels.width = image.width;
  pixels.height = image.height;
  pixels.bytes_per_row = image.bytes_per_row;
  pixels.rgba = !alpha_first;
  pixels.alpha = alpha != pc::AlphaInfo::None && alpha != pc::AlphaInfo::NoneSkipLast &&
                 alpha != pc::AlphaInfo::NoneSkipFirst;
  return encode(pixels, geometry, clip, deadline);
}

}  // namespace macos::capture
