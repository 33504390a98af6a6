// Cutting typed text into units and Unicode event strings.
#include "macos/input/text_units.h"

#include <unicode/utf16.h>
#include <unicode/utf8.h>

#include <cstdint>
#include <utility>

namespace macos::input {

namespace {

// Characters that extend the unit before them: combining marks, variation selectors, joiners,
// skin-tone modifiers and tag characters.
bool extends(char32_t c) {
  struct Range {
    char32_t low, high;
  };
  constexpr Range ranges[] = {{0x0300, 0x036F},   {0x1AB0, 0x1AFF},   {0x1DC0, 0x1DFF},   {0x20D0, 0x20FF},
                              {0xFE00, 0xFE0F},   {0xFE20, 0xFE2F},   {0x200C, 0x200D},   {0x1F3FB, 0x1F3FF},
                              {0xE0020, 0xE007F}, {0xE0100, 0xE01EF}};
  for (const auto& r : ranges)
    if (c >= r.low && c <= r.high) return true;
  return false;
}

bool regional_indicator(char32_t c) { return c >= 0x1F1E6 && c <= 0x1F1FF; }

constexpr char32_t ZERO_WIDTH_JOINER = 0x200D;

}  // namespace

std::u32string scalars(std::string_view utf8) {
  std::u32string out;
  const auto* s = reinterpret_cast<const std::uint8_t*>(utf8.data());
  const auto length = static_cast<std::int32_t>(utf8.size());
  std::int32_t i = 0;
  while (i < length) {
    UChar32 c = 0;
    U8_NEXT(s, i, length, c);
    out.push_back(c < 0 ? char32_t{0xFFFD} : static_cast<char32_t>(c));
  }
  return out;
}

std::vector<std::u32string> text_units(std::u32string_view text) {
  std::vector<std::u32string> units;
  std::size_t indicators = 0;  // regional indicators in the current unit
  for (const char32_t c : text) {
    bool joins = false;
    if (!units.empty()) {
      const auto& unit = units.back();
      const char32_t last = unit.back();
      joins = last == ZERO_WIDTH_JOINER || (last != U'\n' && extends(c)) ||
              (regional_indicator(c) && regional_indicator(last) && indicators % 2 == 1);
    }
    if (!joins) {
      units.emplace_back();
      indicators = 0;
    }
    units.back().push_back(c);
    if (regional_indicator(c)) ++indicators;
  }
  return units;
}

std::vector<std::u16string> unicode_chunks(std::u32string_view unit) {
  std::vector<std::u16string> chunks;
  std::u16string chunk;
  for (const char32_t c : unit) {
    const std::size_t need = U16_LENGTH(static_cast<UChar32>(c));
    if (chunk.size() + need > UNICODE_CHUNK) chunks.push_back(std::exchange(chunk, {}));
    if (need == 2) {
      chunk.push_back(static_cast<char16_t>(U16_LEAD(c)));
      chunk.push_back(static_cast<char16_t>(U16_TRAIL(c)));
    } else {
      chunk.push_back(static_cast<char16_t>(c));
    }
  }
  if (!chunk.empty()) chunks.push_back(std::move(chunk));
  return chunks;
}

std::string utf8(std::u32string_view unit) {
  std::string out;
  for (const char32_t c : unit) {
    std::uint8_t bytes[U8_MAX_LENGTH];
    std::int32_t n = 0;
    UBool error = false;
    U8_APPEND(bytes, n, U8_MAX_LENGTH, static_cast<UChar32>(c), error);
    if (error) continue;
    out.append(reinterpret_cast<const char*>(bytes), static_cast<std::size_t>(n));
  }
  return out;
}

}  // namespace macos::input
