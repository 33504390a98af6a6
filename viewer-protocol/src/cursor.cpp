#include "viewer_protocol/cursor.h"


namespace morvi_protocol {

namespace {

template <typename T>
T little_endian(const std::uint8_t* p) {
  T value = 0;
  for (std::size_t i = 0; i < sizeof(T); ++i) value |= static_cast<T>(static_cast<T>(p[i]) << (8 * i));
  return value;
}

}  // namespace

std::size_t valid_utf8_prefix(std::span<const std::uint8_t> bytes) {
  const std::size_t n = bytes.size();
  std::size_t i = 0;
  while (i < n) {
    const std::uint8_t b = bytes[i];
    if (b < 0x80) {
      ++i;
      continue;
    }
    std::size_t len = 0;
    std::uint8_t lo = 0x80, hi = 0xBF;  // allowed range of the second byte
    if (b >= 0xC2 && b <= 0xDF) {
      len = 2;
    } else if (b >= 0xE0 && b <= 0xEF) {
      len = 3;
      if (b == 0xE0) lo = 0xA0;  // no overlong forms
      if (b == 0xED) hi = 0x9F;  // no surrogates
    } else if (b >= 0xF0 && b <= 0xF4) {
      len = 4;
      if (b == 0xF0) lo = 0x90;  // no overlong forms
      if (b == 0xF4) hi = 0x8F;  // nothing above U+10FFFF
    } else {
      return i;
    }
    if (i + len > n) return i;
    if (bytes[i + 1] < lo || bytes[i + 1] > hi) return i;
    for (std::size_t k = 2; k < len; ++k) {
      if ((bytes[i + k] & 0xC0) != 0x80) return i;
    }
    i += len;
  }
  return n;
}

template <typename T>
Expected<T, DecodeError> Cursor::fixed() {
  if (remaining() < sizeof(T)) return unexpected(Truncated{pos_});
  const T value = little_endian<T>(bytes_.data() + pos_);
  pos_ += sizeof(T);
  return value;
}

Expected<std::uint8_t, DecodeError> Cursor::u8() { return fixed<std::uint8_t>(); }
Expected<std::uint16_t, DecodeError> Cursor::u16() { return fixed<std::uint16_t>(); }
Expected<std::uint32_t, DecodeError> Cursor::u32() { return fixed<std::uint32_t>(); }
Expected<std::uint64_t, DecodeError> Cursor::u64() { return fixed<std::uint64_t>(); }

Expected<bool, DecodeError> Cursor::boolean() {
  const std::size_t at = pos_;
  auto byte = u8();
  if (!byte) return unexpected(byte.error());
  if (*byte > 1) return unexpected(InvalidValue{at, *byte});
  return *byte == 1;
}

Expected<std::string, DecodeError> Cursor::string() {
  auto len = u32();
  if (!len) return unexpected(len.error());
  // Compared against what is left, never added to the position, so no overflow is possible;
  // nothing is allocated before the bytes are known to be there.
  if (remaining() < *len) return unexpected(Truncated{pos_});
  const auto text = bytes_.subspan(pos_, *len);
  const std::size_t valid = valid_utf8_prefix(text);
  if (valid != text.size()) return unexpected(InvalidUtf8{pos_ + valid});
  pos_ += text.size();
  return std::string(reinterpret_cast<const char*>(text.data()), text.size());
}

Expected<std::optional<std::string>, DecodeError> Cursor::optional_string() {
  const std::size_t at = pos_;
  auto presence = u8();
  if (!presence) return unexpected(presence.error());
  if (*presence == 0) return std::optional<std::string>{};
  if (*presence != 1) return unexpected(InvalidValue{at, *presence});
  auto text = string();
  if (!text) return unexpected(text.error());
  return std::optional<std::string>{std::move(*text)};
}

}  // namespace morvi_protocol
