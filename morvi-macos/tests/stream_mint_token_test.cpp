#include "macos/stream/mint_token.h"

#include <gtest/gtest.h>

#include "macos/stream/window_list.h"
#include "platform/faults.h"
#include "platform/world.h"

namespace {

using macos::stream::Target;
using macos::stream::window::Listed;
using macos::stream::window::Size;
using macos::stream::window::WindowTarget;
namespace world = platform::world;

// One application with a window on screen and one ordered out.
class MintToken : public testing::Test {
 protected:
  void SetUp() override {
    world::World w;
    w.displays.push_back(world::Display{1, {0, 0, 1512, 982}, true});
    const pid_t pid = world::add_process(w, world::Process{.name = "Notes", .bundle_id = "com.example.notes"});
    shown = world::add_window(w, world::Window{.owner = pid, .bounds = {100, 80, 800, 612.5}, .title = "Shown"});
    hidden = world::add_window(w, world::Window{.owner = pid, .bounds = {0, 0, 300, 200}, .title = "Hidden"});
    world::order_out(w, hidden);
    world::install(std::move(w));
  }
  void TearDown() override {
    platform::faults::reset();
    world::reset();
  }

  platform::WindowNumber shown = 0, hidden = 0;
};

TEST_F(MintToken, ListedLooksAtEveryWindow) {
  const Listed on = macos::stream::window::listed(shown);
  EXPECT_EQ(on.state, Listed::State::Present);
  EXPECT_EQ(on.width, 800);
  EXPECT_EQ(on.height, 612.5);
  EXPECT_EQ(macos::stream::window::listed(hidden).state, Listed::State::Present) << "off-screen windows count";
  EXPECT_EQ(macos::stream::window::listed(123).state, Listed::State::Missing);
  platform::faults::Scoped broken("window_list", platform::faults::Fault::fail(-1));
  EXPECT_EQ(macos::stream::window::listed(shown).state, Listed::State::Unavailable);
}

TEST_F(MintToken, MintsForTheDisplayAndListedWindows) {
  macos::stream::tokens::Tokens store;
  for (const Target& target : {Target{}, Target{WindowTarget{shown, Size::Small}},
                               Target{WindowTarget{hidden, Size::Expanded}}}) {
    auto reply = macos::stream::mint_token(target, store);
    ASSERT_TRUE(reply.has_value());
    ASSERT_EQ(reply->size(), 1u);
    const std::string token = reply->at("token").get<std::string>();
    EXPECT_EQ(token.size(), 64u);
    EXPECT_TRUE(store.admit(token, target).has_value());
  }
  EXPECT_EQ(store.size(), 3u);
}

TEST_F(MintToken, RefusesAWindowTheServerDoesNotList) {
  macos::stream::tokens::Tokens store;
  auto reply = macos::stream::mint_token(Target{WindowTarget{123, Size::Small}}, store);
  ASSERT_FALSE(reply.has_value());
  EXPECT_EQ(reply.error().code, error::Code::NoWindow);
  EXPECT_EQ(reply.error().context, "Window 123 does not exist");
  EXPECT_EQ(store.size(), 0u);
}

TEST_F(MintToken, MintsWhenTheListCannotBeRead) {
  macos::stream::tokens::Tokens store;
  platform::faults::Scoped broken("window_list", platform::faults::Fault::fail(-1));
  auto reply = macos::stream::mint_token(Target{WindowTarget{123, Size::Small}}, store);
  ASSERT_TRUE(reply.has_value());
  EXPECT_EQ(store.size(), 1u);
}

TEST_F(MintToken, TheProcessStoreAdmitsWhatItMinted) {
  const Target target{WindowTarget{shown, Size::Small}};
  auto reply = macos::stream::mint_token(target);
  ASSERT_TRUE(reply.has_value());
  EXPECT_TRUE(macos::stream::TOKENS.admit(reply->at("token").get<std::string>(), target).has_value());
}

}  // namespace
