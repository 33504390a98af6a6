// Frame conversion, clip and lossless WebP encoding, checked by decoding every file made.
#include "macos/capture/encode.h"

#include <gtest/gtest.h>

#include <future>

#include "macos/capture/filters.h"
#include "platform/capture.h"
#include "platform/faults.h"
#include "platform/world.h"
#include "support/capture_support.h"

namespace {

using error::Code;
using macos::capture::Geometry;
using macos::capture::Mode;
namespace pc = platform::capture;

constexpr auto NO_LIMIT = platform::clock::Instant::max();

// A BGRA frame whose pixel (x, y) is unique, with padded rows whose padding is 0xEE.
struct Frame {
  std::uint64_t width, height, stride;
  std::vector<std::uint8_t> bytes;
  Frame(std::uint64_t w, std::uint64_t h) : width(w), height(h), stride(w * 4 + 36), bytes(stride * h, 0xEE) {
    for (std::uint64_t y = 0; y < h; ++y)
      for (std::uint64_t x = 0; x < w; ++x) {
        auto* p = bytes.data() + y * stride + x * 4;
        p[0] = static_cast<std::uint8_t>(x);                          // B
        p[1] = static_cast<std::uint8_t>(y);                          // G
        p[2] = static_cast<std::uint8_t>((x >> 8) | ((y >> 8) << 4));  // R
        p[3] = static_cast<std::uint8_t>(200 + (x + y) % 50);          // A, kept as delivered
      }
  }
  macos::capture::Pixels pixels() const { return {bytes.data(), bytes.size(), width, height, stride, false, true}; }
  std::array<std::uint8_t, 4> rgba(std::uint64_t x, std::uint64_t y) const {
    const auto* p = bytes.data() + y * stride + x * 4;
    return {p[2], p[1], p[0], p[3]};
  }
};

// Every decoded pixel is the frame's pixel (x0 + i, y0 + j).
void expect_crop(const test::Decoded& d, const Frame& f, std::uint64_t x0, std::uint64_t y0) {
  int wrong = 0;
  for (int j = 0; j < d.height; ++j)
    for (int i = 0; i < d.width; ++i)
      if (d.at(i, j) != f.rgba(x0 + i, y0 + j) && ++wrong < 5) {
        ADD_FAILURE() << "pixel " << i << ", " << j;
      }
  EXPECT_EQ(wrong, 0);
}

const Geometry WINDOW_AT_100_50{{100, 50, 800, 600}, Mode::of_display(1), 2, 1600, 1200};

TEST(CaptureEncode, ClipsCropTheFrameAndNameTheirPoints) {
  const Frame frame(1600, 1200);
  struct Case {
    std::optional<model::Bounds> clip;
    std::uint64_t x0, y0, width, height;
    model::Bounds content;
  } cases[] = {
      {std::nullopt, 0, 0, 1600, 1200, {100, 50, 800, 600}},
      {model::Bounds{10.3, 0, 20, 10}, 20, 0, 41, 20, {110, 50, 20.5, 10}},
      // Rows from y0 down: a clip lower in the frame takes its own rows, not the top ones.
      {model::Bounds{10.3, 7.25, 20, 10}, 20, 14, 41, 21, {110, 57, 20.5, 10.5}},
      {model::Bounds{790, 590, 50, 50}, 1580, 1180, 20, 20, {890, 640, 10, 10}},
      {model::Bounds{-5, -5, 10, 10}, 0, 0, 10, 10, {100, 50, 5, 5}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(testing::Message() << "clip at " << c.x0 << ", " << c.y0);
    auto out = macos::capture::encode(frame.pixels(), WINDOW_AT_100_50, c.clip, NO_LIMIT);
    ASSERT_TRUE(out) << out.error().context;
    EXPECT_EQ(out->screenshot, (model::Screenshot{c.width, c.height, c.content, 2, "webp", "display", std::nullopt}));
    auto decoded = test::decode_lossless(out->webp);
    ASSERT_TRUE(decoded) << "a RIFF/WEBP file of one VP8L chunk";
    ASSERT_EQ(decoded->width, static_cast<int>(c.width));
    ASSERT_EQ(decoded->height, static_cast<int>(c.height));
    expect_crop(*decoded, frame, c.x0, c.y0);
  }
}

TEST(CaptureEncode, WindowModeNamesItsFallback) {
  const Frame frame(8, 4);
  const Geometry g{{0, 0, 8, 4}, Mode::of_window("the window is not on screen"), 1, 8, 4};
  auto out = macos::capture::encode(frame.pixels(), g, std::nullopt, NO_LIMIT);
  ASSERT_TRUE(out);
  EXPECT_EQ(out->screenshot.source, "window");
  EXPECT_EQ(out->screenshot.fallback, "the window is not on screen");
}

TEST(CaptureEncode, Refusals) {
  const Frame frame(800, 600);
  const Geometry at_scale_1{{0, 0, 800, 600}, Mode::of_display(1), 1, 800, 600};
  auto short_frame = frame.pixels();
  short_frame.length = (frame.height - 1) * frame.stride + frame.width * 4 - 1;  // the last pixel cut
  std::vector<std::uint8_t> row(16385 * 4, 0);
  auto wide = [&](std::uint64_t w) { return macos::capture::Pixels{row.data(), row.size(), w, 1, w * 4, true, true}; };
  struct Case {
    const char* name;
    macos::capture::Pixels pixels;
    std::optional<model::Bounds> clip;
    platform::clock::Instant deadline;
    Code code;
    std::string message;
  } cases[] = {
      {"outside", frame.pixels(), model::Bounds{900, 0, 10, 10}, NO_LIMIT, Code::BadTarget,
       "Screenshot clip [900, 0, 10, 10] is outside the captured surface"},
      {"below, shortest numbers", frame.pixels(), model::Bounds{12.5, 700, 0.25, 3}, NO_LIMIT, Code::BadTarget,
       "Screenshot clip [12.5, 700, 0.25, 3] is outside the captured surface"},
      {"no whole pixel", frame.pixels(), model::Bounds{10, 10, 0, 5}, NO_LIMIT, Code::BadTarget,
       "Screenshot clip [10, 10, 0, 5] is outside the captured surface"},
      {"short frame", short_frame, std::nullopt, NO_LIMIT, Code::CaptureFailed,
       "Captured frame is shorter than its geometry"},
      {"empty", {frame.bytes.data(), frame.bytes.size(), 0, 600, frame.stride, false, true}, std::nullopt, NO_LIMIT,
       Code::TooLarge, "Window capture exceeds 64 million pixels or has empty dimensions"},
      {"too many pixels", {nullptr, 0, 8001, 8000, 32004, false, true}, std::nullopt, NO_LIMIT, Code::TooLarge,
       "Window capture exceeds 64 million pixels or has empty dimensions"},
      {"out of time", frame.pixels(), std::nullopt, platform::clock::now() - std::chrono::milliseconds(1),
       Code::Timeout, "ScreenCaptureKit enumeration, capture and encoding exceeded 2 seconds"},
      // libwebp's sides end at 16383, one short of what the budget allows.
      {"16384 wide", wide(16384), std::nullopt, NO_LIMIT, Code::CaptureFailed,
       "WebP encoding failed: VP8_ENC_ERROR_BAD_DIMENSION"},
      {"16385 wide", wide(16385), std::nullopt, NO_LIMIT, Code::CaptureFailed,
       "WebP encoding failed: VP8_ENC_ERROR_BAD_DIMENSION"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto out = macos::capture::encode(c.pixels, at_scale_1, c.clip, c.deadline);
    ASSERT_FALSE(out);
    EXPECT_EQ(out.error().code, c.code);
    EXPECT_EQ(out.error().context, c.message);
  }
  // A short frame still serves a clip of its top rows; 16383 pixels is libwebp's widest.
  EXPECT_TRUE(macos::capture::encode(short_frame, at_scale_1, model::Bounds{0, 0, 10, 10}, NO_LIMIT));
  EXPECT_TRUE(macos::capture::encode(wide(16383), at_scale_1, std::nullopt, NO_LIMIT));
}

class CaptureEncodeImage : public ::testing::Test {
 protected:
  void SetUp() override {
    platform::faults::reset();
    pc::reset();
  }
  void TearDown() override { pc::reset(); }

  // A one-shot image of a window-alone filter of window 77 (30.5 x 20 points at scale 2), in the
  // layout the knob asks for.
  std::shared_ptr<const pc::Image> shoot(pc::ImageLayout layout) {
    pc::set_knobs({.layout = layout});
    auto filter = pc::filter_desktop_independent_window({77, 10'000'500, true, 0, {0, 0, 30.5, 20}, ""});
    std::promise<std::shared_ptr<const pc::Image>> answer;
    pc::capture_image(filter, macos::capture::configuration(geometry),
                      [&](std::shared_ptr<const pc::Image> i, std::optional<pc::Error>) { answer.set_value(i); });
    return answer.get_future().get();
  }
  const Geometry geometry{{0, 0, 30.5, 20}, Mode::of_window("another window covers part of the window"), 2, 61, 40};
};

TEST_F(CaptureEncodeImage, EachSupportedLayoutGivesThePatternOpaque) {
  for (auto layout : {pc::ImageLayout::Bgra, pc::ImageLayout::RgbaPremultipliedLast, pc::ImageLayout::RgbaLast,
                      pc::ImageLayout::RgbxNone, pc::ImageLayout::RgbxSkipLast, pc::ImageLayout::BgrxSkipFirst}) {
    SCOPED_TRACE(static_cast<int>(layout));
    auto image = shoot(layout);
    ASSERT_TRUE(image);
    auto out = macos::capture::encode_image(*image, geometry, std::nullopt, NO_LIMIT);
    ASSERT_TRUE(out) << out.error().context;
    auto d = test::decode_lossless(out->webp);
    ASSERT_TRUE(d);
    ASSERT_EQ(d->width, 61);
    ASSERT_EQ(d->height, 40);
    int wrong = 0;
    for (int j = 0; j < 40; ++j)
      for (int i = 0; i < 61; ++i) wrong += d->at(i, j) != test::pattern(77, (i + 0.5) / 2, (j + 0.5) / 2);
    EXPECT_EQ(wrong, 0) << "a padding byte must never become alpha";
  }
}

TEST_F(CaptureEncodeImage, UnreadableImagesAreRefused) {
  struct Case {
    pc::ImageLayout layout;
    std::string message;
  } cases[] = {
      {pc::ImageLayout::AlphaFirstDefaultOrder, "Screenshot has an unsupported pixel layout"},
      {pc::ImageLayout::SixtyFourBits, "Screenshot is not 32 bits per pixel"},
      {pc::ImageLayout::NoProvider, "Screenshot pixels are unreadable"},
      {pc::ImageLayout::NullBytes, "Captured frame is shorter than its geometry"},
  };
  for (const auto& c : cases) {
    auto out = macos::capture::encode_image(*shoot(c.layout), geometry, std::nullopt, NO_LIMIT);
    ASSERT_FALSE(out);
    EXPECT_EQ(out.error().code, Code::CaptureFailed);
    EXPECT_EQ(out.error().context, c.message);
  }
  // RGBA (alpha last) in 32-bit little-endian order is no layout either.
  pc::Image odd = *shoot(pc::ImageLayout::RgbaLast);
  odd.bitmap_info |= pc::BYTE_ORDER_32_LITTLE;
  EXPECT_EQ(macos::capture::encode_image(odd, geometry, std::nullopt, NO_LIMIT).error().context,
            "Screenshot has an unsupported pixel layout");
}

}  // namespace
