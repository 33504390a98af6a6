// Cutting typed text into units and Unicode event strings: clusters stay whole, and no event string
// ends inside a surrogate pair.
#include "macos/input/text_units.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace {

namespace in = macos::input;

// The units of the UTF-8 text, each back in UTF-8.
std::vector<std::string> units_of(const std::string& text) {
  std::vector<std::string> out;
  for (const auto& u : in::text_units(in::scalars(text))) out.push_back(in::utf8(u));
  return out;
}

std::string repeat(const std::string& s, int n) {
  std::string out;
  for (int i = 0; i < n; ++i) out += s;
  return out;
}

TEST(TextUnits, CharactersJoinTheUnitTheyExtend) {
  const std::string flag_fr = "\U0001F1EB\U0001F1F7";
  const std::string family = "\U0001F468\u200D\U0001F469\u200D\U0001F467";
  struct Case {
    const char* what;
    std::string text;
    std::vector<std::string> units;
  };
  const Case cases[] = {
      {"plain letters", "ab", {"a", "b"}},
      {"combining acute", "e\u0301x", {"e\u0301", "x"}},
      {"two indicators make a flag", flag_fr, {flag_fr}},
      {"a third starts the next flag", flag_fr + "\U0001F1E9", {flag_fr, "\U0001F1E9"}},
      {"four make two flags", flag_fr + flag_fr, {flag_fr, flag_fr}},
      {"joined emoji", family + "!", {family, "!"}},
      {"skin tone", "\U0001F44B\U0001F3FD", {"\U0001F44B\U0001F3FD"}},
      {"newline and tab stand alone", "a\n\tb", {"a", "\n", "\t", "b"}},
      {"a mark after a newline starts a unit", "\n\u0301", {"\n", "\u0301"}},
      {"a mark first stands alone", "\u0301a", {"\u0301", "a"}},
      {"ill-formed bytes", "a\xff", {"a", "\uFFFD"}},
  };
  for (const auto& c : cases) EXPECT_EQ(units_of(c.text), c.units) << c.what;
}

TEST(TextUnits, ChunksHoldAtMostTwentyCodeUnitsAndWholeCharacters) {
  struct Case {
    const char* what;
    std::string unit;
    std::vector<std::size_t> sizes;
  };
  // A letter and ten skin-tone modifiers: 1 + 10 * 2 = 21 code units.
  const Case cases[] = {
      {"short", "e\u0301", {2}},
      {"exactly twenty", "a" + repeat("\u0301", 19), {20}},
      {"45 single units", "a" + repeat("\u0301", 44), {20, 20, 5}},
      {"a pair would straddle the cut", "a" + repeat("\U0001F3FB", 10), {19, 2}},
  };
  for (const auto& c : cases) {
    const auto units = in::text_units(in::scalars(c.unit));
    ASSERT_EQ(units.size(), 1u) << c.what;
    const auto chunks = in::unicode_chunks(units[0]);
    std::vector<std::size_t> sizes;
    std::u16string joined;
    for (const auto& chunk : chunks) {
      sizes.push_back(chunk.size());
      joined += chunk;
      EXPECT_FALSE(chunk.back() >= 0xD800 && chunk.back() <= 0xDBFF) << c.what << ": ends on a lead surrogate";
    }
    EXPECT_EQ(sizes, c.sizes) << c.what;
    std::u16string whole;
    for (const char32_t ch : units[0]) {
      if (ch > 0xFFFF) {
        whole.push_back(static_cast<char16_t>(0xD800 + ((ch - 0x10000) >> 10)));
        whole.push_back(static_cast<char16_t>(0xDC00 + ((ch - 0x10000) & 0x3FF)));
      } else {
        whole.push_back(static_cast<char16_t>(ch));
      }
    }
    EXPECT_EQ(joined, whole) << c.what;
  }
}

}  // namespace
