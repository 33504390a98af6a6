// The icon cache: bytes shared with whoever asks, its limit, and a store that fails part-way
// (out of memory while the cache is locked) leaving it as it was and usable.
#include <gtest/gtest.h>

#include <cstdlib>
#include <new>
#include <string>
#include <thread>
#include <vector>

#include "macos/apps/icon.h"

namespace {
// Allocations still to fail on this thread: the only way to make the standard map throw inside
// the cache's lock.
thread_local int failing_allocations = 0;
}  // namespace

void* operator new(std::size_t n) {
  if (failing_allocations > 0) {
    --failing_allocations;
    throw std::bad_alloc();
  }
  if (void* p = std::malloc(n == 0 ? 1 : n)) return p;
  throw std::bad_alloc();
}
// The pair of the operator new above, which takes its memory from malloc.
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"
void operator delete(void* p) noexcept { std::free(p); }
void operator delete(void* p, std::size_t) noexcept { std::free(p); }
#pragma GCC diagnostic pop

namespace {

using macos::icon::Bytes;
using macos::icon::Cache;

Bytes png(std::uint8_t tag) { return std::make_shared<const std::vector<std::uint8_t>>(std::vector<std::uint8_t>{tag}); }

TEST(IconCache, SharesTheBytesAndMatchesIdentifiersExactly) {
  Cache cache;
  const auto bytes = png(1);
  ASSERT_TRUE(cache.store("com.example.a", bytes));
  EXPECT_EQ(cache.find("com.example.a"), bytes);  // the same buffer, not a copy
  EXPECT_FALSE(cache.find("com.example.A"));
  EXPECT_FALSE(cache.find("com.example.a "));
  // Storing an identifier again replaces its bytes.
  ASSERT_TRUE(cache.store("com.example.a", png(2)));
  EXPECT_EQ(*cache.find("com.example.a").value(), std::vector<std::uint8_t>{2});
  EXPECT_EQ(cache.size(), 1u);
}

TEST(IconCache, StopsStoringAtItsLimit) {
  Cache cache;
  for (std::size_t i = 0; i < macos::icon::CACHE_LIMIT; ++i) ASSERT_TRUE(cache.store("app." + std::to_string(i), png(0)));
  EXPECT_FALSE(cache.store("app.new", png(1)));
  EXPECT_FALSE(cache.find("app.new"));
  EXPECT_EQ(cache.size(), macos::icon::CACHE_LIMIT);
  // One already held is still refreshed.
  EXPECT_TRUE(cache.store("app.7", png(7)));
  EXPECT_EQ(*cache.find("app.7").value(), std::vector<std::uint8_t>{7});
}

TEST(IconCache, AStoreThatRunsOutOfMemoryLeavesTheCacheUsable) {
  Cache cache;
  const auto kept = png(1);
  ASSERT_TRUE(cache.store("com.example.kept", kept));
  const std::string id = "com.example.an-identifier-too-long-for-in-place-storage";
  auto lost = png(2);
  failing_allocations = 1;
  const bool stored = cache.store(id, std::move(lost));
  const int left = failing_allocations;
  failing_allocations = 0;
  EXPECT_FALSE(stored);
  EXPECT_EQ(left, 0) << "the store allocated nothing";
  EXPECT_FALSE(cache.find(id));
  EXPECT_EQ(cache.find("com.example.kept"), kept);
  EXPECT_EQ(cache.size(), 1u);
  // Not locked up: another thread gets in, and storing works again.
  std::thread([&] { EXPECT_TRUE(cache.store(id, png(3))); }).join();
  EXPECT_EQ(*cache.find(id).value(), std::vector<std::uint8_t>{3});
}

}  // namespace
