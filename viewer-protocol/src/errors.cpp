#include "overloaded.h"
#include "viewer_protocol/errors.h"

#include <string>

namespace morvi_protocol {

namespace {

std::string number(std::uint64_t n) { return std::to_string(n); }

}  // namespace

std::string to_string(const DecodeError& error) {
  return std::visit(
      overloaded{
          [](const Truncated& e) { return "Truncated { offset: " + number(e.offset) + " }"; },
          [](const UnknownMessage& e) { return "UnknownMessage { tag: " + number(e.tag) + " }"; },
          [](const InvalidValue& e) {
            return "InvalidValue { offset: " + number(e.offset) + ", value: " + number(e.value) + " }";
          },
          [](const InvalidUtf8& e) { return "InvalidUtf8 { offset: " + number(e.offset) + " }"; },
          [](const TrailingBytes& e) { return "TrailingBytes { offset: " + number(e.offset) + " }"; },
      },
      error);
}

std::string to_string(const EncodeError& error) {
  return std::visit([](const FieldTooLong& e) { return "FieldTooLong { len: " + number(e.len) + " }"; }, error);
}

}  // namespace morvi_protocol
