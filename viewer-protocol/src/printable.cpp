#include "viewer_protocol/printable.h"

#include <fmt/format.h>

#include <algorithm>
#include <span>

#include "viewer_protocol/cursor.h"

namespace morvi_protocol {

namespace {

// Decodes the well-formed sequence of `len` bytes at `p`.
char32_t code_point(const unsigned char* p, std::size_t len) {
  if (len == 1) return p[0];
  char32_t c = p[0] & (0xFF >> (len + 1));
  for (std::size_t k = 1; k < len; ++k) c = (c << 6) | (p[k] & 0x3F);
  return c;
}

std::size_t sequence_length(unsigned char lead) {
  if (lead < 0x80) return 1;
  if (lead >= 0xF0) return 4;
  if (lead >= 0xE0) return 3;
  return 2;
}

}  // namespace

std::string printable(std::string_view text) {
  const auto* bytes = reinterpret_cast<const unsigned char*>(text.data());
  std::string out;
  out.reserve(std::min(text.size(), PRINTABLE_LIMIT) + 8);
  std::size_t i = 0;
  while (i < text.size()) {
    // A window of one sequence's worth: looking further would make the walk quadratic.
    const std::size_t window = std::min<std::size_t>(4, text.size() - i);
    const std::size_t valid = valid_utf8_prefix(std::span<const std::uint8_t>(bytes + i, window));
    const std::size_t len = valid == 0 ? 1 : sequence_length(bytes[i]);
    if (i + len > PRINTABLE_LIMIT) break;  // never split a character
    if (valid == 0) {
      out += fmt::format("\\x{:02x}", bytes[i]);
    } else {
      const char32_t c = code_point(bytes + i, len);
      if (c == '\\') {
        out += "\\\\";
      } else if (c == '\n') {
        out += "\\n";
      } else if (c == '\r') {
        out += "\\r";
      } else if (c == '\t') {
        out += "\\t";
      } else if (c < 0x20 || c == 0x7F) {
        out += fmt::format("\\x{:02x}", static_cast<unsigned>(c));
      } else if ((c >= 0x80 && c <= 0x9F) || c == 0x2028 || c == 0x2029) {
        out += fmt::format("\\u{{{:04x}}}", static_cast<unsigned>(c));
      } else {
        out.append(text.substr(i, len));
      }
    }
    i += len;
  }
  if (i < text.size()) out += "...";
  return out;
}

}  // namespace morvi_protocol
