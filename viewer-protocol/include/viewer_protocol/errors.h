// The codec's own failures. They are not the server's error type: a decode error's debug text
// is what a viewer is told, an encode error's becomes part of an I/O error.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <variant>

namespace morvi_protocol {

// Offsets are byte positions within the payload; the tag is at 0.
struct Truncated {
  std::size_t offset = 0;  // the field starting here does not fit
  friend bool operator==(const Truncated&, const Truncated&) = default;
};
struct UnknownMessage {
  std::uint8_t tag = 0;
  friend bool operator==(const UnknownMessage&, const UnknownMessage&) = default;
};
struct InvalidValue {
  std::size_t offset = 0;  // a bool, presence byte or event tag
  std::uint8_t value = 0;
  friend bool operator==(const InvalidValue&, const InvalidValue&) = default;
};
struct InvalidUtf8 {
  std::size_t offset = 0;  // string start plus its longest valid prefix
  friend bool operator==(const InvalidUtf8&, const InvalidUtf8&) = default;
};
struct TrailingBytes {
  std::size_t offset = 0;  // bytes read when the message was complete
  friend bool operator==(const TrailingBytes&, const TrailingBytes&) = default;
};

using DecodeError = std::variant<Truncated, UnknownMessage, InvalidValue, InvalidUtf8, TrailingBytes>;

struct FieldTooLong {
  std::uint64_t len = 0;
  friend bool operator==(const FieldTooLong&, const FieldTooLong&) = default;
};

using EncodeError = std::variant<FieldTooLong>;

// Debug texts: "Truncated { offset: 5 }", "InvalidValue { offset: 21, value: 2 }",
// "FieldTooLong { len: 4294967296 }".
std::string to_string(const DecodeError& error);
std::string to_string(const EncodeError& error);

}  // namespace morvi_protocol
