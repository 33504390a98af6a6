// The simulated accessibility's platform objects, shared by the files of this folder.
#pragma once

#include <atomic>
#include <string>
#include <vector>

#include "platform/ax.h"

namespace platform::ax::detail {

struct NullObject final : Object {
  TypeId type() const override { return TypeId::Null; }
};

struct BooleanObject final : Object {
  explicit BooleanObject(bool v) : value(v) {}
  TypeId type() const override { return TypeId::Boolean; }
  bool value;
};

struct NumberObject final : Object {
  explicit NumberObject(std::int64_t v) : is_float(false), i(v) {}
  explicit NumberObject(double v) : is_float(true), f(v) {}
  TypeId type() const override { return TypeId::Number; }
  bool is_float;
  std::int64_t i = 0;
  double f = 0;
};

struct StringObject final : Object {
  explicit StringObject(std::u16string v) : units(std::move(v)) {}
  TypeId type() const override { return TypeId::String; }
  std::u16string units;
};

struct ArrayObject final : Object {
  explicit ArrayObject(std::vector<Ref> v) : items(std::move(v)) {}
  TypeId type() const override { return TypeId::Array; }
  std::vector<Ref> items;
};

struct DictionaryObject final : Object {
  explicit DictionaryObject(std::vector<std::pair<std::string, Ref>> v) : entries(std::move(v)) {}
  TypeId type() const override { return TypeId::Dictionary; }
  std::vector<std::pair<std::string, Ref>> entries;
};

struct ValueObject final : Object {
  TypeId type() const override { return TypeId::Value; }
  ValueType kind = ValueType::Illegal;
  bool decodable = true;  // false: the type is known but the value cannot be extracted
  double a = 0, b = 0, c = 0, d = 0;
  std::int64_t location = 0, length = 0;
  Status error = 0;
};

// One handle on an element. The messaging time-out belongs to the handle object.
struct ElementObject final : Object {
  ElementObject(pid_t p, std::uint64_t t);
  ~ElementObject() override;
  TypeId type() const override { return TypeId::Element; }
  pid_t pid;
  std::uint64_t token;  // 0 with pid 0: the system-wide element
  mutable std::atomic<float> timeout{0};  // seconds; 0: the default
};

struct TextMarkerObject final : Object {
  TextMarkerObject(pid_t p, std::uint64_t t, std::int64_t i) : pid(p), token(t), index(i) {}
  TypeId type() const override { return TypeId::TextMarker; }
  pid_t pid;
  std::uint64_t token;
  std::int64_t index;
};

struct TextMarkerRangeObject final : Object {
  TextMarkerRangeObject(Ref s, Ref e) : start(std::move(s)), end(std::move(e)) {}
  TypeId type() const override { return TypeId::TextMarkerRange; }
  Ref start, end;
};

const ElementObject* as_element(const Ref& r);
std::int64_t live_count();
std::u16string utf16(std::string_view utf8);
std::string utf8(const std::u16string& units);  // unpaired surrogates as U+FFFD

}  // namespace platform::ax::detail
