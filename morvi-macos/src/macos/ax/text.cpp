#include "macos/ax/text.h"

#include <algorithm>
#include <array>
#include <span>
#include <vector>

#include <fmt/format.h>
#include <unicode/unistr.h>
#include <unicode/utf8.h>

namespace macos::text {

namespace pax = platform::ax;

namespace {

// Where the first ill-formed sequence starts, if any.
std::optional<std::string> utf8_fault(std::string_view bytes) {
  const auto* s = reinterpret_cast<const std::uint8_t*>(bytes.data());
  const auto length = static_cast<std::int32_t>(bytes.size());
  std::int32_t i = 0;
  while (i < length) {
    const std::int32_t start = i;
    UChar32 c = 0;
    U8_NEXT(s, i, length, c);
    if (c < 0) return fmt::format("invalid UTF-8 sequence at byte {}", start);
  }
  return std::nullopt;
}

}  // namespace

Result<std::pair<std::string, bool>> bounded(const pax::Ref& string, std::size_t limit) {
  const std::int64_t units = pax::string_length(string);
  // n UTF-16 units never need more than 3n bytes.
  const std::size_t capacity = std::min<std::size_t>(limit, static_cast<std::size_t>(std::max<std::int64_t>(units, 0)) * 3);
  // Roles, titles and most values are short: copied through the stack, the text is the only
  // allocation (none at all when it is short enough to live inside the string).
  std::array<char, 512> small;
  std::vector<char> large;
  if (capacity > small.size()) large.resize(capacity);
  const std::span<char> buffer = large.empty() ? std::span<char>(small.data(), capacity) : std::span<char>(large);
  const auto copied = pax::string_get_bytes(string, 0, units, '?', buffer);
  if (copied.bytes < 0 || copied.units < 0 || static_cast<std::uint64_t>(copied.bytes) > capacity)
    return fail(error::Code::Internal, "Core Foundation returned an invalid string length");
  std::string text(buffer.data(), static_cast<std::size_t>(copied.bytes));
  if (auto fault = utf8_fault(text)) return fail(error::Code::Internal, fmt::format("Core Foundation returned invalid UTF-8: {}", *fault));
  return std::pair{std::move(text), copied.units < units};
}

std::optional<std::string> whole(const pax::Ref& string) {
  auto units = pax::string_characters(string);
  if (!units) return std::nullopt;
  // ICU writes an unpaired surrogate as U+FFFD.
  icu::UnicodeString unicode(units->data(), static_cast<std::int32_t>(units->size()));
  std::string out;
  unicode.toUTF8String(out);
  return out;
}

}  // namespace macos::text
