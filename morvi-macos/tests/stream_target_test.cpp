#include "macos/stream/target.h"

#include <gtest/gtest.h>

namespace {

using macos::stream::Target;
using macos::stream::window::Size;
using macos::stream::window::WindowTarget;

TEST(StreamTarget, AcceptedParams) {
  struct Case {
    const char* params;
    Target expected;
  };
  const Case cases[] = {
      {"{}", std::nullopt},
      {R"({"window": 7})", WindowTarget{7, Size::Small}},
      {R"({"window": 7, "size": "small"})", WindowTarget{7, Size::Small}},
      {R"({"window": 7, "size": "expanded"})", WindowTarget{7, Size::Expanded}},
      {R"({"size": "expanded", "window": 1})", WindowTarget{1, Size::Expanded}},
      {R"({"window": 4294967295})", WindowTarget{4294967295u, Size::Small}},
  };
  for (const auto& c : cases) {
    auto got = macos::stream::window::target(nlohmann::json::parse(c.params));
    ASSERT_TRUE(got.has_value()) << c.params;
    EXPECT_EQ(*got, c.expected) << c.params;
  }
}

TEST(StreamTarget, RefusedParamsAllGetTheSameMessage) {
  const char* cases[] = {
      "null",
      "[]",
      R"([{"window": 7}])",
      "7",
      R"("window")",
      R"({"window": 0})",
      R"({"window": -1})",
      R"({"window": -0})",
      R"({"window": 4294967296})",
      R"({"window": 18446744073709551615})",
      R"({"window": 7.0})",
      R"({"window": 7.5})",
      R"({"window": 7e0})",
      R"({"window": "7"})",
      R"({"window": null})",
      R"({"window": true})",
      R"({"size": "small"})",
      R"({"window": 7, "size": null})",
      R"({"window": 7, "size": "Small"})",
      R"({"window": 7, "size": "EXPANDED"})",
      R"({"window": 7, "size": 1})",
      R"({"window": 7, "other": 1})",
      R"({"other": 1})",
  };
  for (const char* params : cases) {
    auto got = macos::stream::window::target(nlohmann::json::parse(params));
    ASSERT_FALSE(got.has_value()) << params;
    EXPECT_EQ(got.error().code, error::Code::BadParams) << params;
    EXPECT_EQ(got.error().context,
              R"(Params must be {} or {window: integer 1 to 4294967295, size?: "small" | "expanded"})")
        << params;
  }
}

TEST(StreamTarget, SignedIntegersBuiltInCodeAreJudgedByValue) {
  EXPECT_EQ(*macos::stream::window::target(nlohmann::json{{"window", 7}}), (Target{WindowTarget{7, Size::Small}}));
  EXPECT_FALSE(macos::stream::window::target(nlohmann::json{{"window", -7}}).has_value());
}

TEST(StreamTarget, EqualityAndDebugText) {
  EXPECT_EQ(Target{}, Target{});
  EXPECT_NE(Target{}, (Target{WindowTarget{7, Size::Small}}));
  EXPECT_NE((Target{WindowTarget{7, Size::Small}}), (Target{WindowTarget{7, Size::Expanded}}));
  EXPECT_NE((Target{WindowTarget{7, Size::Small}}), (Target{WindowTarget{8, Size::Small}}));
  EXPECT_EQ(macos::stream::window::to_string(WindowTarget{5, Size::Small}), "WindowTarget { id: 5, size: Small }");
  EXPECT_EQ(macos::stream::window::name(Size::Expanded), "Expanded");
  EXPECT_EQ(macos::stream::to_string(Target{}), "None");
  EXPECT_EQ(macos::stream::to_string(Target{WindowTarget{9, Size::Expanded}}),
            "Some(WindowTarget { id: 9, size: Expanded })");
}

}  // namespace
