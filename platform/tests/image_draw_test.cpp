// Drawing an image into a bitmap through a graphics context and encoding it as PNG: which
// representation is drawn, how it is scaled and composited, the PNG's form, and each failure.
#include <gtest/gtest.h>

#include <array>
#include <cstdint>
#include <vector>

#include "platform/faults.h"
#include "platform/image.h"

namespace platform::image {
namespace {

using Pixel = std::array<std::uint8_t, 4>;

std::shared_ptr<BitmapRep> solid(std::int64_t side, Pixel p) {
  std::vector<std::uint8_t> rgba;
  for (std::int64_t i = 0; i < side * side; ++i) rgba.insert(rgba.end(), p.begin(), p.end());
  return std::make_shared<BitmapRep>(side, side, std::move(rgba));
}

Pixel at(const BitmapRep& rep, std::int64_t x, std::int64_t y) {
  const auto* p = rep.rgba().data() + (y * rep.pixels_wide() + x) * 4;
  return {p[0], p[1], p[2], p[3]};
}

// Draws the image over the whole of a fresh 48-pixel bitmap, as an icon is rendered.
std::shared_ptr<BitmapRep> render(const Image& image, Compositing op = Compositing::Copy,
                                  std::shared_ptr<BitmapRep> onto = nullptr) {
  auto bitmap = onto ? onto : bitmap_create({48, 48});
  auto context = graphics_context_for(bitmap);
  save_graphics_state();
  set_current_context(context);
  context->set_image_interpolation(Interpolation::High);
  draw(image, Rect{0, 0, 48, 48}, Rect{}, op, 1.0);
  context->flush();
  restore_graphics_state();
  return bitmap;
}

class ImageDraw : public ::testing::Test {
 protected:
  void TearDown() override { faults::reset(); }
};

TEST_F(ImageDraw, DrawsTheRepresentationThatCoversThePixels) {
  // A 32-point image: its 1x representation is too small for 48 pixels, so the 2x one is drawn.
  Image image({32, 32});
  image.add_representation(solid(32, {255, 0, 0, 255}));
  image.add_representation(solid(64, {0, 0, 255, 255}));
  image.add_representation(solid(128, {0, 255, 0, 255}));
  auto drawn = render(image);
  for (auto [x, y] : {std::pair{0, 0}, {47, 47}, {24, 10}}) EXPECT_EQ(at(*drawn, x, y), (Pixel{0, 0, 255, 255}));

  // With only smaller ones, the largest is scaled up.
  Image small({32, 32});
  small.add_representation(solid(16, {255, 0, 0, 255}));
  small.add_representation(solid(32, {0, 255, 0, 255}));
  EXPECT_EQ(at(*render(small), 24, 24), (Pixel{0, 255, 0, 255}));
}

TEST_F(ImageDraw, ScalesDownByAreaAndKeepsOrientationAndTransparency) {
  // 96 pixels: the top half red, the bottom half transparent, a 3-pixel transparent margin.
  std::vector<std::uint8_t> rgba(96 * 96 * 4, 0);
  for (int y = 3; y < 48; ++y)
    for (int x = 3; x < 93; ++x) {
      auto* p = rgba.data() + (y * 96 + x) * 4;
      p[0] = 255;
      p[3] = 255;
    }
  Image image({96, 96});
  image.add_representation(std::make_shared<BitmapRep>(96, 96, std::move(rgba)));
  auto drawn = render(image);
  EXPECT_EQ(at(*drawn, 24, 10), (Pixel{255, 0, 0, 255}));  // the top stays on top
  EXPECT_EQ(at(*drawn, 24, 40), (Pixel{0, 0, 0, 0}));
  EXPECT_EQ(at(*drawn, 0, 10), (Pixel{0, 0, 0, 0}));
  // Half covered: half the alpha, the colour kept (no dark fringe from transparent pixels).
  const auto edge = at(*drawn, 1, 10);
  EXPECT_EQ(edge[0], 255);
  EXPECT_EQ(edge[3], 128);
}

TEST_F(ImageDraw, CopyReplacesWhatIsThereSourceOverBlends) {
  Image clear({48, 48});
  clear.add_representation(solid(48, {0, 0, 0, 0}));
  EXPECT_EQ(at(*render(clear, Compositing::Copy, solid(48, {255, 0, 0, 255})), 5, 5), (Pixel{0, 0, 0, 0}));
  EXPECT_EQ(at(*render(clear, Compositing::SourceOver, solid(48, {255, 0, 0, 255})), 5, 5), (Pixel{255, 0, 0, 255}));

  // Without a current context nothing is drawn.
  auto bitmap = bitmap_create({48, 48});
  set_current_context(nullptr);
  draw(clear, Rect{0, 0, 48, 48}, Rect{}, Compositing::Copy, 1.0);
  EXPECT_EQ(bitmap->rgba(), std::vector<std::uint8_t>(48 * 48 * 4, 0));
}

TEST_F(ImageDraw, PngIsEightBitRgbaNotInterlacedAndDecodesToTheSamePixels) {
  std::vector<std::uint8_t> rgba(48 * 48 * 4);
  for (std::size_t i = 0; i < rgba.size(); ++i) rgba[i] = static_cast<std::uint8_t>(i * 7);
  const BitmapRep bitmap(48, 48, rgba);
  const auto png = png_representation(bitmap);
  ASSERT_TRUE(png);
  ASSERT_GT(png->size(), 33u);
  // IHDR: width, height, bit depth 8, colour type 6 (RGBA), compression, filter, interlace 0.
  const std::vector<std::uint8_t> ihdr(png->begin() + 16, png->begin() + 29);
  EXPECT_EQ(ihdr, (std::vector<std::uint8_t>{0, 0, 0, 48, 0, 0, 0, 48, 8, 6, 0, 0, 0}));
  const auto decoded = decode(*png);
  ASSERT_TRUE(decoded);
  EXPECT_EQ(decoded->rgba(), rgba);
}

TEST_F(ImageDraw, FailuresAnswerNothing) {
  EXPECT_FALSE(bitmap_create({48, 48, 16}));
  EXPECT_FALSE(bitmap_create({48, 48, 8, 4, true, true}));
  EXPECT_FALSE(bitmap_create({48, 48, 8, 4, true, false, "NSCalibratedWhiteColorSpace"}));
  EXPECT_FALSE(bitmap_create({0, 48}));
  EXPECT_FALSE(bitmap_create({1 << 20, 1 << 20}));
  ASSERT_TRUE(bitmap_create({48, 48, 8, 4, true, false, std::string(DEVICE_RGB), 192, 32}));
  {
    faults::Scoped failing("bitmap_create", faults::Fault::fail(0));
    EXPECT_FALSE(bitmap_create({48, 48}));
  }
  auto bitmap = bitmap_create({48, 48});
  {
    faults::Scoped failing("bitmap_context", faults::Fault::fail(0));
    EXPECT_FALSE(graphics_context_for(bitmap));
  }
  EXPECT_TRUE(graphics_context_for(bitmap));
  {
    faults::Scoped failing("png_encode", faults::Fault::fail(0));
    EXPECT_FALSE(png_representation(*bitmap));
  }
  EXPECT_TRUE(png_representation(*bitmap));
}

}  // namespace
}  // namespace platform::image
