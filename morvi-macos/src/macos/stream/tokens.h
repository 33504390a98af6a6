// Access tokens: the host mints one through the socket shortly before a viewer connects, and the
// viewer presents it in its hello (and again to renew). Tokens are bound to a stream target,
// live 600 seconds and are never consumed.
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "error.h"
#include "macos/stream/target.h"
#include "platform/clock.h"

namespace macos::stream::tokens {

inline constexpr std::size_t TOKEN_BYTES = 32;
inline constexpr std::size_t CAPACITY = 32;
inline constexpr std::chrono::seconds LIFETIME{600};
inline constexpr const char* RANDOM_SOURCE = "/dev/urandom";

// Exactly n bytes from the system's random source, or `internal` "Token entropy read failed: {}".
Result<std::vector<std::uint8_t>> entropy(std::size_t n, const char* source = RANDOM_SOURCE);

struct Entry {
  std::string token;  // 64 lower-case hexadecimal characters
  platform::clock::Instant expiry;
  Target target;
};

class Tokens {
 public:
  // The source is fixed per store; tests point it elsewhere to make the read fail.
  explicit Tokens(const char* source = RANDOM_SOURCE) : source_(source) {}

  // Draws a new token for the target and keeps it (dropping expired ones, and the oldest when
  // 32 are held). A failed read leaves the store unchanged.
  Result<std::string> mint(const Target& target);

  // The latest expiry among unexpired entries for this target whose token equals `offered`,
  // compared in constant time; nothing when none match. Changes nothing.
  std::optional<platform::clock::Instant> admit(std::string_view offered, const Target& target) const;

  std::size_t size() const;

 private:
  const char* source_;
  mutable std::mutex mutex_;
  std::deque<Entry> entries_;
};

}  // namespace macos::stream::tokens

namespace macos::stream {

// The one store of the process, shared by `mint_token` and every viewer session.
extern tokens::Tokens TOKENS;

}  // namespace macos::stream
