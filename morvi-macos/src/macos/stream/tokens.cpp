#include "macos/stream/tokens.h"

#include <fcntl.h>
#include <openssl/crypto.h>
#include <unistd.h>

#include <cerrno>
#include <system_error>

namespace macos::stream {

tokens::Tokens TOKENS;

}  // namespace macos::stream

namespace macos::stream::tokens {

namespace {

std::unexpected<error::Error> entropy_failed(std::string_view why) {
  return fail(error::Code::Internal, fmt::format("Token entropy read failed: {}", why));
}

std::string system_text(int err) { return std::system_category().message(err); }

std::string hex(const std::vector<std::uint8_t>& bytes) {
  static constexpr char DIGITS[] = "0123456789abcdef";
  std::string out;
  out.reserve(bytes.size() * 2);
  for (std::uint8_t b : bytes) {
    out.push_back(DIGITS[b >> 4]);
    out.push_back(DIGITS[b & 0x0F]);
  }
  return out;
}

// Every byte pair is looked at whatever the first difference; only a length mismatch ends early.
bool same_token(std::string_view stored, std::string_view offered) {
  if (stored.size() != offered.size()) return false;
  return CRYPTO_memcmp(stored.data(), offered.data(), stored.size()) == 0;
}

}  // namespace

Result<std::vector<std::uint8_t>> entropy(std::size_t n, const char* source) {
  const int fd = ::open(source, O_RDONLY | O_CLOEXEC);
  if (fd < 0) return entropy_failed(system_text(errno));
  std::vector<std::uint8_t> bytes(n);
  std::size_t got = 0;
  while (got < n) {
    const ssize_t r = ::read(fd, bytes.data() + got, n - got);
    if (r < 0) {
      if (errno == EINTR) continue;
      const int err = errno;
      ::close(fd);
      return entropy_failed(system_text(err));
    }
    if (r == 0) {
      ::close(fd);
      return entropy_failed("unexpected end of file");
    }
    got += static_cast<std::size_t>(r);
  }
  ::close(fd);
  return bytes;
}

Result<std::string> Tokens::mint(const Target& target) {
  auto bytes = entropy(TOKEN_BYTES, source_);
  if (!bytes) return std::unexpected(std::move(bytes).error());
  std::string token = hex(*bytes);

  const auto now = platform::clock::now();
  std::lock_guard lock(mutex_);
  std::erase_if(entries_, [now](const Entry& e) { return e.expiry <= now; });
  if (entries_.size() >= CAPACITY) entries_.pop_front();
  entries_.push_back(Entry{token, now + LIFETIME, target});
  return token;
}

std::optional<platform::clock::Instant> Tokens::admit(std::string_view offered, const Target& target) const {
  const auto now = platform::clock::now();
  std::lock_guard lock(mutex_);
  std::optional<platform::clock::Instant> latest;
  for (const Entry& e : entries_) {
    if (e.expiry <= now || e.target != target || !same_token(e.token, offered)) continue;
    if (!latest || e.expiry > *latest) latest = e.expiry;
  }
  return latest;
}

std::size_t Tokens::size() const {
  std::lock_guard lock(mutex_);
  return entries_.size();
}

}  // namespace macos::stream::tokens
