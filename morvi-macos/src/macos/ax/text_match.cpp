#include "macos/ax/text_match.h"

#include <fmt/format.h>
#include <unicode/utf8.h>

#include <string>

#include "params/params.h"

namespace macos::text {

namespace {

// UTF-16 units of well-formed UTF-8; an ill-formed byte counts as one unit, as the replacement
// character it stands for.
std::uint64_t utf16_units(std::string_view bytes) {
  const auto* s = reinterpret_cast<const std::uint8_t*>(bytes.data());
  const auto length = static_cast<std::int32_t>(bytes.size());
  std::uint64_t units = 0;
  for (std::int32_t i = 0; i < length;) {
    UChar32 c = 0;
    U8_NEXT(s, i, length, c);
    units += c > 0xFFFF ? 2 : 1;
  }
  return units;
}

}  // namespace

Result<Utf16Range> matching_range(std::string_view value, std::string_view text, std::optional<std::string_view> prefix,
                                  std::optional<std::string_view> suffix) {
  const auto* s = reinterpret_cast<const std::uint8_t*>(value.data());
  const auto length = static_cast<std::int32_t>(value.size());
  for (std::int32_t at = 0; at < length;) {
    const auto boundary = static_cast<std::size_t>(at);
    const bool matched = value.substr(boundary).starts_with(text) &&
                         (!prefix || value.substr(0, boundary).ends_with(*prefix)) &&
                         (!suffix || value.substr(boundary + text.size()).starts_with(*suffix));
    if (matched) return Utf16Range{utf16_units(value.substr(0, boundary)), utf16_units(text)};
    UChar32 c = 0;
    U8_NEXT(s, at, length, c);
  }
  using params::quoted;
  std::string around;
  if (prefix && suffix) around = fmt::format(" with prefix {} and suffix {}", quoted(*prefix), quoted(*suffix));
  else if (prefix) around = fmt::format(" with prefix {}", quoted(*prefix));
  else if (suffix) around = fmt::format(" with suffix {}", quoted(*suffix));
  return fail(error::Code::BadParams,
              fmt::format("The element's value has no exact, case-sensitive match for {}{}; read its value in the tree "
                          "and pass the text as it appears",
                          quoted(text), around));
}

}  // namespace macos::text
