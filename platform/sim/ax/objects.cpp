// Platform objects of the simulated accessibility: a small reference-counted object model with
// the type identities, equality, hashing and conversions the platform gives.
#include "objects.h"

#include <cmath>
#include <cstring>
#include <functional>

namespace platform::ax {
namespace detail {
namespace {
std::atomic<std::int64_t> live{0};
}

ElementObject::ElementObject(pid_t p, std::uint64_t t) : pid(p), token(t) { live.fetch_add(1); }
ElementObject::~ElementObject() { live.fetch_sub(1); }

std::int64_t live_count() { return live.load(); }

const ElementObject* as_element(const Ref& r) {
  return r && r->type() == TypeId::Element ? static_cast<const ElementObject*>(r.get()) : nullptr;
}

std::u16string utf16(std::string_view s) {
  std::u16string out;
  out.reserve(s.size());
  for (std::size_t i = 0; i < s.size();) {
    const auto c = static_cast<unsigned char>(s[i]);
    char32_t cp = 0xFFFD;
    std::size_t n = 1;
    if (c < 0x80) {
      cp = c;
    } else if ((c >> 5) == 6 && i + 1 < s.size()) {
      cp = ((c & 0x1Fu) << 6) | (static_cast<unsigned char>(s[i + 1]) & 0x3Fu);
      n = 2;
    } else if ((c >> 4) == 14 && i + 2 < s.size()) {
      cp = ((c & 0x0Fu) << 12) | ((static_cast<unsigned char>(s[i + 1]) & 0x3Fu) << 6) |
           (static_cast<unsigned char>(s[i + 2]) & 0x3Fu);
      n = 3;
    } else if ((c >> 3) == 30 && i + 3 < s.size()) {
      cp = ((c & 0x07u) << 18) | ((static_cast<unsigned char>(s[i + 1]) & 0x3Fu) << 12) |
           ((static_cast<unsigned char>(s[i + 2]) & 0x3Fu) << 6) | (static_cast<unsigned char>(s[i + 3]) & 0x3Fu);
      n = 4;
    }
    i += n;
    if (cp >= 0x10000) {
      cp -= 0x10000;
      out.push_back(static_cast<char16_t>(0xD800 + (cp >> 10)));
      out.push_back(static_cast<char16_t>(0xDC00 + (cp & 0x3FF)));
    } else {
      out.push_back(static_cast<char16_t>(cp));
    }
  }
  return out;
}

namespace {

bool high(char16_t u) { return u >= 0xD800 && u <= 0xDBFF; }
bool low(char16_t u) { return u >= 0xDC00 && u <= 0xDFFF; }

// UTF-8 of one code point.
int encode(char32_t cp, char* out) {
  if (cp < 0x80) {
    out[0] = static_cast<char>(cp);
    return 1;
  }
  if (cp < 0x800) {
    out[0] = static_cast<char>(0xC0 | (cp >> 6));
    out[1] = static_cast<char>(0x80 | (cp & 0x3F));
    return 2;
  }
  if (cp < 0x10000) {
    out[0] = static_cast<char>(0xE0 | (cp >> 12));
    out[1] = static_cast<char>(0x80 | ((cp >> 6) & 0x3F));
    out[2] = static_cast<char>(0x80 | (cp & 0x3F));
    return 3;
  }
  out[0] = static_cast<char>(0xF0 | (cp >> 18));
  out[1] = static_cast<char>(0x80 | ((cp >> 12) & 0x3F));
  out[2] = static_cast<char>(0x80 | ((cp >> 6) & 0x3F));
  out[3] = static_cast<char>(0x80 | (cp & 0x3F));
  return 4;
}

}  // namespace

std::string utf8(const std::u16string& units) {
  std::string out;
  out.reserve(units.size());
  char buf[4];
  for (std::size_t i = 0; i < units.size(); ++i) {
    char32_t cp = units[i];
    if (high(units[i]) && i + 1 < units.size() && low(units[i + 1])) {
      cp = 0x10000 + ((static_cast<char32_t>(units[i]) - 0xD800) << 10) + (units[i + 1] - 0xDC00);
      ++i;
    } else if (high(units[i]) || low(units[i])) {
      cp = 0xFFFD;
    }
    out.append(buf, static_cast<std::size_t>(encode(cp, buf)));
  }
  return out;
}

}  // namespace detail

using namespace detail;

TypeId type_of(const Ref& object) { return object ? object->type() : TypeId::None; }

bool equal(const Ref& a, const Ref& b) {
  if (a == b) return true;
  if (!a || !b || a->type() != b->type()) return false;
  switch (a->type()) {
    case TypeId::Null: return true;
    case TypeId::Boolean:
      return static_cast<const BooleanObject&>(*a).value == static_cast<const BooleanObject&>(*b).value;
    case TypeId::Number: {
      auto x = number_f64(a), y = number_f64(b);
      return x->value == y->value;
    }
    case TypeId::String:
      return static_cast<const StringObject&>(*a).units == static_cast<const StringObject&>(*b).units;
    case TypeId::Array: {
      auto& x = static_cast<const ArrayObject&>(*a).items;
      auto& y = static_cast<const ArrayObject&>(*b).items;
      if (x.size() != y.size()) return false;
      for (std::size_t i = 0; i < x.size(); ++i)
        if (!equal(x[i], y[i])) return false;
      return true;
    }
    case TypeId::Element: {
      auto& x = static_cast<const ElementObject&>(*a);
      auto& y = static_cast<const ElementObject&>(*b);
      return x.pid == y.pid && x.token == y.token;
    }
    case TypeId::Value: {
      auto& x = static_cast<const ValueObject&>(*a);
      auto& y = static_cast<const ValueObject&>(*b);
      return x.kind == y.kind && x.decodable == y.decodable && x.a == y.a && x.b == y.b && x.c == y.c &&
             x.d == y.d && x.location == y.location && x.length == y.length && x.error == y.error;
    }
    case TypeId::TextMarker: {
      auto& x = static_cast<const TextMarkerObject&>(*a);
      auto& y = static_cast<const TextMarkerObject&>(*b);
      return x.pid == y.pid && x.token == y.token && x.index == y.index;
    }
    default: return false;
  }
}

std::size_t hash(const Ref& object) {
  if (!object) return 0;
  switch (object->type()) {
    case TypeId::Element: {
      auto& e = static_cast<const ElementObject&>(*object);
      return std::hash<std::uint64_t>{}((static_cast<std::uint64_t>(static_cast<std::uint32_t>(e.pid)) << 40) ^ e.token);
    }
    case TypeId::String: return std::hash<std::u16string>{}(static_cast<const StringObject&>(*object).units);
    case TypeId::Number: return std::hash<double>{}(number_f64(object)->value);
    case TypeId::Boolean: return static_cast<const BooleanObject&>(*object).value ? 1 : 2;
    default: return static_cast<std::size_t>(object->type());
  }
}

Ref null() {
  static const Ref n = std::make_shared<NullObject>();
  return n;
}

Ref boolean(bool v) {
  static const Ref t = std::make_shared<BooleanObject>(true);
  static const Ref f = std::make_shared<BooleanObject>(false);
  return v ? t : f;
}

std::optional<bool> boolean_value(const Ref& o) {
  if (type_of(o) != TypeId::Boolean) return std::nullopt;
  return static_cast<const BooleanObject&>(*o).value;
}

Ref number(std::int64_t v) { return std::make_shared<NumberObject>(v); }
Ref number(double v) { return std::make_shared<NumberObject>(v); }

std::optional<Converted<double>> number_f64(const Ref& o) {
  if (type_of(o) != TypeId::Number) return std::nullopt;
  auto& n = static_cast<const NumberObject&>(*o);
  if (n.is_float) return Converted<double>{n.f, true};
  const auto d = static_cast<double>(n.i);
  // 2^63 as a double does not fit back into an int64.
  const bool exact = d != 9223372036854775808.0 && static_cast<std::int64_t>(d) == n.i;
  return Converted<double>{d, exact};
}

std::optional<Converted<std::int64_t>> number_i64(const Ref& o) {
  if (type_of(o) != TypeId::Number) return std::nullopt;
  auto& n = static_cast<const NumberObject&>(*o);
  if (!n.is_float) return Converted<std::int64_t>{n.i, true};
  if (std::isnan(n.f)) return Converted<std::int64_t>{0, false};
  if (n.f >= 9223372036854775808.0) return Converted<std::int64_t>{INT64_MAX, false};
  if (n.f < -9223372036854775808.0) return Converted<std::int64_t>{INT64_MIN, false};
  const auto i = static_cast<std::int64_t>(n.f);
  return Converted<std::int64_t>{i, static_cast<double>(i) == n.f};
}

bool number_is_float(const Ref& o) {
  return type_of(o) == TypeId::Number && static_cast<const NumberObject&>(*o).is_float;
}

Ref string(std::string_view s) { return std::make_shared<StringObject>(utf16(s)); }
Ref string(std::u16string s) { return std::make_shared<StringObject>(std::move(s)); }

std::optional<std::u16string> string_characters(const Ref& o) {
  if (type_of(o) != TypeId::String) return std::nullopt;
  return static_cast<const StringObject&>(*o).units;
}

std::int64_t string_length(const Ref& o) {
  if (type_of(o) != TypeId::String) return 0;
  return static_cast<std::int64_t>(static_cast<const StringObject&>(*o).units.size());
}

Copied string_get_bytes(const Ref& o, std::int64_t start, std::int64_t length, char loss_byte, std::span<char> buffer) {
  Copied out;
  if (type_of(o) != TypeId::String || start < 0 || length < 0) return out;
  const auto& u = static_cast<const StringObject&>(*o).units;
  const auto end = std::min<std::int64_t>(static_cast<std::int64_t>(u.size()), start + length);
  std::int64_t i = start;
  char buf[4];
  while (i < end) {
    std::int64_t step = 1;
    int n = 0;
    const char16_t c = u[static_cast<std::size_t>(i)];
    if (high(c) && i + 1 < end && low(u[static_cast<std::size_t>(i + 1)])) {
      const char32_t cp = 0x10000 + ((static_cast<char32_t>(c) - 0xD800) << 10) + (u[static_cast<std::size_t>(i + 1)] - 0xDC00);
      n = encode(cp, buf);
      step = 2;
    } else if (high(c) || low(c)) {
      if (loss_byte == 0) break;
      buf[0] = loss_byte;
      n = 1;
    } else {
      n = encode(c, buf);
    }
    if (out.bytes + n > static_cast<std::int64_t>(buffer.size())) break;
    std::memcpy(buffer.data() + out.bytes, buf, static_cast<std::size_t>(n));
    out.bytes += n;
    out.units += step;
    i += step;
  }
  return out;
}

std::optional<std::string> string_utf8(const Ref& o) {
  if (type_of(o) != TypeId::String) return std::nullopt;
  return utf8(static_cast<const StringObject&>(*o).units);
}

Ref array(std::vector<Ref> items) {
  // Objects are immutable: every empty list (a leaf's children, an element without actions) is one.
  static const Ref empty = std::make_shared<ArrayObject>(std::vector<Ref>{});
  if (items.empty()) return empty;
  return std::make_shared<ArrayObject>(std::move(items));
}

std::int64_t array_count(const Ref& o) {
  if (type_of(o) != TypeId::Array) return -1;
  return static_cast<std::int64_t>(static_cast<const ArrayObject&>(*o).items.size());
}

Ref array_at(const Ref& o, std::int64_t i) {
  if (type_of(o) != TypeId::Array || i < 0) return nullptr;
  auto& items = static_cast<const ArrayObject&>(*o).items;
  return static_cast<std::size_t>(i) < items.size() ? items[static_cast<std::size_t>(i)] : nullptr;
}

Ref dictionary(std::vector<std::pair<std::string, Ref>> entries) {
  return std::make_shared<DictionaryObject>(std::move(entries));
}

Ref dictionary_get(const Ref& o, std::string_view key) {
  if (type_of(o) != TypeId::Dictionary) return nullptr;
  for (auto& [k, v] : static_cast<const DictionaryObject&>(*o).entries)
    if (k == key) return v;
  return nullptr;
}

namespace {
std::shared_ptr<ValueObject> make_value(ValueType t) {
  auto v = std::make_shared<ValueObject>();
  v->kind = t;
  return v;
}
const ValueObject* as_value(const Ref& o, ValueType t) {
  if (type_of(o) != TypeId::Value) return nullptr;
  auto* v = static_cast<const ValueObject*>(o.get());
  return v->kind == t && v->decodable ? v : nullptr;
}
}  // namespace

Ref value(Point p) {
  auto v = make_value(ValueType::Point);
  v->a = p.x;
  v->b = p.y;
  return v;
}
Ref value(Size s) {
  auto v = make_value(ValueType::Size);
  v->a = s.width;
  v->b = s.height;
  return v;
}
Ref value(platform::Rect r) {
  auto v = make_value(ValueType::Rect);
  v->a = r.x;
  v->b = r.y;
  v->c = r.width;
  v->d = r.height;
  return v;
}
Ref value(Range r) {
  auto v = make_value(ValueType::Range);
  v->location = r.location;
  v->length = r.length;
  return v;
}
Ref error_value(Status s) {
  const auto make = [](Status status) -> Ref {
    auto v = make_value(ValueType::Error);
    v->error = status;
    return v;
  };
  // Values are immutable, so the statuses a batch answers for most of its names share one object.
  static const Ref unsupported = make(ATTRIBUTE_UNSUPPORTED);
  static const Ref no_value = make(NO_VALUE);
  if (s == ATTRIBUTE_UNSUPPORTED) return unsupported;
  if (s == NO_VALUE) return no_value;
  return make(s);
}

ValueType value_type(const Ref& o) {
  if (type_of(o) != TypeId::Value) return ValueType::Illegal;
  return static_cast<const ValueObject&>(*o).kind;
}

std::optional<Point> value_point(const Ref& o) {
  if (auto* v = as_value(o, ValueType::Point)) return Point{v->a, v->b};
  return std::nullopt;
}
std::optional<Size> value_size(const Ref& o) {
  if (auto* v = as_value(o, ValueType::Size)) return Size{v->a, v->b};
  return std::nullopt;
}
std::optional<platform::Rect> value_rect(const Ref& o) {
  if (auto* v = as_value(o, ValueType::Rect)) return platform::Rect{v->a, v->b, v->c, v->d};
  return std::nullopt;
}
std::optional<Range> value_range(const Ref& o) {
  if (auto* v = as_value(o, ValueType::Range)) return Range{v->location, v->length};
  return std::nullopt;
}
std::optional<Status> value_error(const Ref& o) {
  if (auto* v = as_value(o, ValueType::Error)) return v->error;
  return std::nullopt;
}

}  // namespace platform::ax
