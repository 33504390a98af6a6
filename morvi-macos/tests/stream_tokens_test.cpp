#include "macos/stream/tokens.h"

#include <gtest/gtest.h>

#include <cstdio>
#include <fstream>
#include <set>

namespace {

using namespace std::chrono_literals;
using macos::stream::Target;
using macos::stream::tokens::Tokens;
using macos::stream::window::Size;
using macos::stream::window::WindowTarget;

const Target DISPLAY{};
const Target SMALL_7{WindowTarget{7, Size::Small}};
const Target EXPANDED_7{WindowTarget{7, Size::Expanded}};
const Target SMALL_8{WindowTarget{8, Size::Small}};

class TokensTest : public testing::Test {
 protected:
  void SetUp() override { clock = platform::clock::install_manual(platform::clock::Instant{} + 1000h); }
  void TearDown() override { platform::clock::uninstall_manual(); }
  std::shared_ptr<platform::clock::Manual> clock;
};

TEST_F(TokensTest, MintsDistinctLowerCaseHexTokens) {
  Tokens store;
  std::set<std::string> seen;
  for (int i = 0; i < 8; ++i) {
    auto token = store.mint(DISPLAY);
    ASSERT_TRUE(token.has_value());
    ASSERT_EQ(token->size(), 64u);
    EXPECT_EQ(token->find_first_not_of("0123456789abcdef"), std::string::npos) << *token;
    seen.insert(*token);
  }
  EXPECT_EQ(seen.size(), 8u);
}

TEST_F(TokensTest, AdmitsOnlyItsOwnTargetUntilItExpires) {
  Tokens store;
  const auto minted_at = platform::clock::now();
  const std::string window_token = *store.mint(SMALL_7);
  const std::string display_token = *store.mint(DISPLAY);

  EXPECT_EQ(store.admit(window_token, SMALL_7), minted_at + 600s);
  EXPECT_EQ(store.admit(window_token, SMALL_7), minted_at + 600s) << "not consumed";
  EXPECT_EQ(store.admit(window_token, EXPANDED_7), std::nullopt);
  EXPECT_EQ(store.admit(window_token, SMALL_8), std::nullopt);
  EXPECT_EQ(store.admit(window_token, DISPLAY), std::nullopt);
  EXPECT_EQ(store.admit(display_token, DISPLAY), minted_at + 600s);
  EXPECT_EQ(store.admit(display_token, SMALL_7), std::nullopt);

  std::string last_differs = window_token;
  last_differs.back() = last_differs.back() == '0' ? '1' : '0';
  EXPECT_EQ(store.admit(last_differs, SMALL_7), std::nullopt);
  EXPECT_EQ(store.admit(window_token.substr(0, 63), SMALL_7), std::nullopt);
  EXPECT_EQ(store.admit(window_token + "0", SMALL_7), std::nullopt);
  EXPECT_EQ(store.admit("", SMALL_7), std::nullopt);

  clock->advance(600s - 1ns);
  EXPECT_TRUE(store.admit(window_token, SMALL_7).has_value());
  clock->advance(1ns);
  EXPECT_EQ(store.admit(window_token, SMALL_7), std::nullopt);
  EXPECT_EQ(store.size(), 2u) << "admission removes nothing";
  ASSERT_TRUE(store.mint(DISPLAY).has_value());
  EXPECT_EQ(store.size(), 1u) << "minting prunes expired entries";
}

TEST_F(TokensTest, KeepsTheNewest32) {
  Tokens store;
  std::vector<std::string> tokens;
  for (int i = 0; i < 33; ++i) {
    tokens.push_back(*store.mint(DISPLAY));
    clock->advance(1s);
  }
  EXPECT_EQ(store.size(), 32u);
  EXPECT_EQ(store.admit(tokens[0], DISPLAY), std::nullopt);
  for (int i = 1; i < 33; ++i) EXPECT_TRUE(store.admit(tokens[i], DISPLAY).has_value()) << i;
}

TEST_F(TokensTest, AdmissionGivesTheLatestExpiryOfEqualTokens) {
  // A source that always yields the same bytes makes equal tokens.
  const std::string path = testing::TempDir() + "fixed_entropy";
  {
    std::ofstream out(path, std::ios::binary);
    for (int i = 0; i < 32; ++i) out.put(static_cast<char>(i * 8));
  }
  Tokens store(path.c_str());
  const std::string first = *store.mint(SMALL_7);
  EXPECT_EQ(first, "0008101820283038404850586068707880889098a0a8b0b8c0c8d0d8e0e8f0f8");
  clock->advance(100s);
  const auto second_minted = platform::clock::now();
  EXPECT_EQ(*store.mint(SMALL_7), first);
  EXPECT_EQ(store.admit(first, SMALL_7), second_minted + 600s);
  std::remove(path.c_str());
}

TEST_F(TokensTest, FailedEntropyLeavesTheStoreUnchanged) {
  struct Case {
    const char* source;
    const char* message;
  };
  const Case cases[] = {
      {"/nonexistent/random", "Token entropy read failed: No such file or directory"},
      {"/dev/null", "Token entropy read failed: unexpected end of file"},
  };
  for (const auto& c : cases) {
    Tokens store(c.source);
    auto token = store.mint(DISPLAY);
    ASSERT_FALSE(token.has_value()) << c.source;
    EXPECT_EQ(token.error().code, error::Code::Internal);
    EXPECT_EQ(token.error().context, c.message);
    EXPECT_EQ(store.size(), 0u);
  }
  auto four = macos::stream::tokens::entropy(4);
  ASSERT_TRUE(four.has_value());
  EXPECT_EQ(four->size(), 4u);
}

}  // namespace
