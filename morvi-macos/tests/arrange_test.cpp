#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "macos/input/runner.h"
#include "macos/presence/arrange.h"

namespace {

namespace arrange = macos::arrange;

std::vector<std::string> sessions() {
  std::lock_guard lock(arrange::claims().mutex);
  std::vector<std::string> out;
  for (const auto& c : arrange::claims().list) out.push_back(c.session);
  return out;
}

TEST(Arrange, ReleaseDropsOneSessionAndReleaseStoppedEveryEarlierClaim) {
  const auto gen = macos::input::STOPS.load();
  {
    std::lock_guard lock(arrange::claims().mutex);
    arrange::claims().list = {{"a", gen, 1, 1}, {"b", gen, 2, 2}, {"a", gen, 3, 3}};
  }
  arrange::release("a");
  EXPECT_EQ(sessions(), std::vector<std::string>{"b"});
  arrange::release("nobody");
  EXPECT_EQ(sessions(), std::vector<std::string>{"b"});

  macos::input::stop();
  {
    std::lock_guard lock(arrange::claims().mutex);
    arrange::claims().list.push_back({"c", macos::input::STOPS.load(), 4, 4});
  }
  arrange::release_stopped();
  EXPECT_EQ(sessions(), std::vector<std::string>{"c"});
}

model::Target target(std::int32_t pid, std::uint32_t window, double width, double height) {
  model::Target t;
  t.pid = pid;
  t.window_id = window;
  t.bounds = {10, 10, width, height};
  return t;
}

TEST(Arrange, ResizedHereMatchesExactSizesOfTheLatestRecord) {
  arrange::record_resized({{800, 600}, {400, 600}, 7, 70});
  EXPECT_TRUE(arrange::resized_here(target(7, 70, 800, 600), target(7, 70, 400, 600)));
  EXPECT_FALSE(arrange::resized_here(target(7, 70, 800, 600), target(7, 70, 400, 601)));
  EXPECT_FALSE(arrange::resized_here(target(7, 71, 800, 600), target(7, 71, 400, 600)));
  // Resized again: only the newer record counts.
  arrange::record_resized({{400, 600}, {500, 500}, 7, 70});
  EXPECT_FALSE(arrange::resized_here(target(7, 70, 800, 600), target(7, 70, 400, 600)));
  EXPECT_TRUE(arrange::resized_here(target(7, 70, 400, 600), target(7, 70, 500, 500)));

  // At most 64 records: the oldest goes first.
  for (std::uint32_t w = 1; w <= 64; ++w) arrange::record_resized({{100, 100}, {200, 200}, 9, w});
  EXPECT_FALSE(arrange::resized_here(target(7, 70, 400, 600), target(7, 70, 500, 500)));
  EXPECT_TRUE(arrange::resized_here(target(9, 1, 100, 100), target(9, 1, 200, 200)));
  EXPECT_TRUE(arrange::resized_here(target(9, 64, 100, 100), target(9, 64, 200, 200)));
}

}  // namespace
