// Rendering an installed application's icon on the default desktop: the PNG and its pixels, the
// cache's part, unknown identifiers, a full cache, and each failure of the render.
#include "macos/apps/icon.h"

#include <gtest/gtest.h>

#include <string>

#include "platform/faults.h"
#include "platform/image.h"
#include "platform/world.h"

namespace {

namespace faults = platform::faults;

class Icon : public ::testing::Test {
 protected:
  void SetUp() override { platform::world::reset(); }
  void TearDown() override {
    faults::reset();
    platform::world::reset();
  }
  macos::icon::Cache cache_;
};

TEST_F(Icon, RendersA48PixelPngOnceThenAnswersFromTheCache) {
  auto first = macos::icon::icon("com.apple.calculator", cache_);  // installed, not running
  ASSERT_TRUE(first) << first.error().context;
  ASSERT_TRUE(*first);
  const auto decoded = platform::image::decode(***first);
  ASSERT_TRUE(decoded);
  EXPECT_EQ(decoded->pixels_wide(), 48);
  EXPECT_EQ(decoded->pixels_high(), 48);
  const auto pixel = [&](int x, int y) {
    const auto* p = decoded->rgba().data() + (y * 48 + x) * 4;
    return std::vector<int>{p[0], p[1], p[2], p[3]};
  };
  EXPECT_EQ(pixel(24, 24), (std::vector<int>{255, 149, 0, 255}));  // Calculator's own colour
  EXPECT_EQ(pixel(0, 0)[3], 0);
  EXPECT_EQ(pixel(47, 47)[3], 0);
  EXPECT_EQ(pixel(24, 2)[3], 0);  // inside the margin of a tenth of the side
  EXPECT_EQ(pixel(24, 6)[3], 255);

  EXPECT_EQ(cache_.find("com.apple.calculator"), *first);
  const int renders = faults::hits("bitmap_create");
  auto again = macos::icon::icon("com.apple.calculator", cache_);
  ASSERT_TRUE(again && *again);
  EXPECT_EQ(**again, **first);  // the same shared bytes
  EXPECT_EQ(faults::hits("bitmap_create"), renders);

  auto safari = macos::icon::icon("com.apple.Safari", cache_);
  ASSERT_TRUE(safari && *safari);
  EXPECT_NE(***safari, ***first);
}

TEST_F(Icon, UnknownIdentifiersHaveNoIconAndAreNotCached) {
  const std::string long_unknown(255, 'x');
  for (const auto& id : {std::string("com.example.nothing"), long_unknown}) {
    auto none = macos::icon::icon(id, cache_);
    ASSERT_TRUE(none) << none.error().context;
    EXPECT_FALSE(*none);
  }
  EXPECT_EQ(cache_.size(), 0u);
  EXPECT_EQ(faults::hits("bitmap_create"), 0);
}

TEST_F(Icon, AFullCacheRendersEveryTime) {
  const auto filler = std::make_shared<const std::vector<std::uint8_t>>(1, 0);
  for (std::size_t i = 0; i < macos::icon::CACHE_LIMIT; ++i) ASSERT_TRUE(cache_.store("app." + std::to_string(i), filler));
  for (int round = 1; round <= 2; ++round) {
    auto png = macos::icon::icon("com.apple.TextEdit", cache_);
    ASSERT_TRUE(png && *png);
    EXPECT_EQ(faults::hits("bitmap_create"), round);
  }
  EXPECT_EQ(cache_.size(), macos::icon::CACHE_LIMIT);
  EXPECT_FALSE(cache_.find("com.apple.TextEdit"));
}

TEST_F(Icon, EachRenderFailureIsInternalAndNotCached) {
  const std::pair<const char*, const char*> cases[] = {
      {"bitmap_create", "Could not allocate the icon bitmap"},
      {"bitmap_context", "Could not open a context on the icon bitmap"},
      {"png_encode", "Could not encode the icon as PNG"},
  };
  for (const auto& [fault, message] : cases) {
    SCOPED_TRACE(fault);
    {
      faults::Scoped failing(fault, faults::Fault::fail(0));
      auto failed = macos::icon::icon("com.apple.TextEdit", cache_);
      ASSERT_FALSE(failed);
      EXPECT_EQ(failed.error().code, error::Code::Internal);
      EXPECT_EQ(failed.error().context, message);
      EXPECT_EQ(cache_.size(), 0u);
    }
    // The graphics state is left as it was.
    EXPECT_FALSE(platform::image::current_context());
  }
  auto png = macos::icon::icon("com.apple.TextEdit", cache_);
  ASSERT_TRUE(png && *png);
}

}  // namespace
