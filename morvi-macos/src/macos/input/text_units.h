// How typed text is cut for key events: into units a person would type as one character (a base
// with its combining marks, joined emoji, a flag), and each unit into Unicode event strings.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>
#include <vector>

namespace macos::input {

// The most UTF-16 code units one Unicode key event carries.
inline constexpr std::size_t UNICODE_CHUNK = 20;

// The scalar values of UTF-8 text; an ill-formed sequence reads as U+FFFD.
std::u32string scalars(std::string_view utf8);

// The text's units, in order. Each keeps its scalar values.
std::vector<std::u32string> text_units(std::u32string_view text);

// A unit as UTF-16 strings of at most UNICODE_CHUNK code units each, every one ending on a scalar
// value boundary, so that no event carries half of a surrogate pair.
std::vector<std::u16string> unicode_chunks(std::u32string_view unit);

// The unit as UTF-8.
std::string utf8(std::u32string_view unit);

}  // namespace macos::input
