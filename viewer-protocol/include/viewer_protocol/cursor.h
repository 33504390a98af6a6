// A bounds-checked reader over one payload. Every read checks that the whole field fits before
// touching it and reports where the field started when it does not.
#pragma once

#include <cstddef>
#include <cstdint>
#include "viewer_protocol/expected.h"
#include <optional>
#include <span>
#include <string>

#include "viewer_protocol/errors.h"

namespace morvi_protocol {

class Cursor {
 public:
  explicit Cursor(std::span<const std::uint8_t> bytes) : bytes_(bytes) {}

  std::size_t position() const { return pos_; }
  std::size_t remaining() const { return bytes_.size() - pos_; }
  std::span<const std::uint8_t> bytes() const { return bytes_; }

  Expected<std::uint8_t, DecodeError> u8();
  Expected<std::uint16_t, DecodeError> u16();
  Expected<std::uint32_t, DecodeError> u32();
  Expected<std::uint64_t, DecodeError> u64();
  // 0 or 1; any other byte is InvalidValue at its offset.
  Expected<bool, DecodeError> boolean();
  // u32 length, then that many bytes of UTF-8.
  Expected<std::string, DecodeError> string();
  // Presence byte 0 (absent) or 1 (a string follows).
  Expected<std::optional<std::string>, DecodeError> optional_string();

 private:
  template <typename T>
  Expected<T, DecodeError> fixed();

  std::span<const std::uint8_t> bytes_;
  std::size_t pos_ = 0;
};

// Length of the longest prefix of `bytes` that is well-formed UTF-8 (no overlong forms, no
// surrogates, nothing above U+10FFFF).
std::size_t valid_utf8_prefix(std::span<const std::uint8_t> bytes);

}  // namespace morvi_protocol
