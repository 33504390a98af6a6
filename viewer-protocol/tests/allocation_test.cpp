// No length or count from a viewer may make the decoder allocate more than the bytes behind it
// could fill. This program replaces operator new to record the largest request made.
#include <gtest/gtest.h>

#include <atomic>
#include <cstdlib>
#include <new>
#include <vector>

#include "viewer_protocol/codec.h"

namespace {
std::atomic<bool> watching{false};
std::atomic<std::size_t> largest{0};

void* allocate(std::size_t n) {
  if (watching.load() && n > largest.load()) largest.store(n);
  if (void* p = std::malloc(n == 0 ? 1 : n)) return p;
  throw std::bad_alloc();
}
}  // namespace

void* operator new(std::size_t n) { return allocate(n); }
void* operator new[](std::size_t n) { return allocate(n); }
void operator delete(void* p) noexcept { std::free(p); }
void operator delete[](void* p) noexcept { std::free(p); }
void operator delete(void* p, std::size_t) noexcept { std::free(p); }
void operator delete[](void* p, std::size_t) noexcept { std::free(p); }

namespace {

using namespace morvi_protocol;

std::size_t largest_allocation(const std::vector<std::uint8_t>& payload) {
  largest = 0;
  watching = true;
  auto decoded = decode_client_message(payload);
  watching = false;
  EXPECT_FALSE(decoded.has_value());
  return largest.load();
}

TEST(DecodeAllocation, HugeCountReservesOnlyWhatTheBytesCouldFill) {
  // Count 2^32-1 in a 10-byte payload: room for at most one event.
  const std::vector<std::uint8_t> payload{2, 0xFF, 0xFF, 0xFF, 0xFF, 7, 0, 0, 0, 0};
  EXPECT_LE(largest_allocation(payload), sizeof(InputEvent));
}

TEST(DecodeAllocation, HugeStringLengthsAllocateNothingBig) {
  const std::vector<std::vector<std::uint8_t>> payloads{
      {1, 1, 0, 0xFF, 0xFF, 0xFF, 0xFF, 'a', 'b'},          // token
      {4, 0xFF, 0xFF, 0xFF, 0x7F, 'x'},                     // reason
      {5, 1, 1, 0xFF, 0xFF, 0xFF, 0xFF},                    // note
      {2, 1, 0, 0, 0, 5, 0xFF, 0xFF, 0xFF, 0xFF, 'q', 'r'},  // event text
  };
  for (const auto& payload : payloads) EXPECT_LE(largest_allocation(payload), 64u);
}

}  // namespace
