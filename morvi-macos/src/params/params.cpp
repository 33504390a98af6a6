#include "params/params.h"

#include <charconv>
#include <cmath>
#include <limits>

#include <fmt/format.h>

namespace params {

namespace {

thread_local std::string_view null_word = "null";

// Integers are held by the parsed value either as unsigned or signed 64-bit; values built in code
// from a signed literal may be non-negative signed. Both read the same.
struct Integer {
  bool negative = false;
  std::uint64_t magnitude = 0;  // the value when not negative
  std::int64_t signed_value = 0;
};

std::optional<Integer> integer_of(const Json& value) {
  if (value.is_number_unsigned()) {
    const auto u = value.get<std::uint64_t>();
    return Integer{false, u, 0};
  }
  if (value.is_number_integer()) {
    const auto i = value.get<std::int64_t>();
    if (i >= 0) return Integer{false, static_cast<std::uint64_t>(i), i};
    return Integer{true, 0, i};
  }
  return std::nullopt;
}

template <typename T>
Read<T> integer(const Json& value, std::string_view expected) {
  const auto got = integer_of(value);
  if (!got) return refuse(invalid_type(value, expected));
  if (got->negative) {
    if constexpr (std::is_signed_v<T>) {
      if (got->signed_value >= static_cast<std::int64_t>(std::numeric_limits<T>::min()))
        return static_cast<T>(got->signed_value);
    }
    return refuse(invalid_value(value, expected));
  }
  if (got->magnitude > static_cast<std::uint64_t>(std::numeric_limits<T>::max()))
    return refuse(invalid_value(value, expected));
  return static_cast<T>(got->magnitude);
}

}  // namespace

std::string float_text(double value) {
  if (std::isnan(value)) return "NaN";
  if (std::isinf(value)) return value > 0 ? "inf" : "-inf";
  char buf[64];
  const auto res = std::to_chars(buf, buf + sizeof buf, value, std::chars_format::scientific);
  std::string_view sci(buf, static_cast<std::size_t>(res.ptr - buf));
  std::string out;
  if (!sci.empty() && sci.front() == '-') {
    out.push_back('-');
    sci.remove_prefix(1);
  }
  const auto e = sci.find('e');
  std::string digits;
  for (char c : sci.substr(0, e))
    if (c != '.') digits.push_back(c);
  int exponent = 0;
  std::from_chars(sci.data() + e + 1 + (sci[e + 1] == '+' ? 1 : 0), sci.data() + sci.size(), exponent);
  if (digits == "0") return out + "0.0";
  const int length = static_cast<int>(digits.size());
  const int kk = exponent + 1;  // 10^(kk-1) <= |value| < 10^kk
  const int k = kk - length;    // value = digits * 10^k
  if (k >= 0 && kk <= 16) {
    out += digits;
    out.append(static_cast<std::size_t>(k), '0');
    out += ".0";
  } else if (kk > 0 && kk <= 16) {
    out += digits.substr(0, static_cast<std::size_t>(kk));
    out.push_back('.');
    out += digits.substr(static_cast<std::size_t>(kk));
  } else if (kk > -5 && kk <= 0) {
    out += "0.";
    out.append(static_cast<std::size_t>(-kk), '0');
    out += digits;
  } else {
    out.push_back(digits[0]);
    if (length > 1) {
      out.push_back('.');
      out += digits.substr(1);
    }
    out += fmt::format("e{}", kk - 1);
  }
  return out;
}

std::string describe(const Json& value) {
  switch (value.type()) {
    case Json::value_t::null: return std::string(null_word);
    case Json::value_t::boolean: return value.get<bool>() ? "boolean `true`" : "boolean `false`";
    case Json::value_t::number_unsigned: return fmt::format("integer `{}`", value.get<std::uint64_t>());
    case Json::value_t::number_integer: return fmt::format("integer `{}`", value.get<std::int64_t>());
    case Json::value_t::number_float: return fmt::format("floating point `{}`", float_text(value.get<double>()));
    case Json::value_t::string: return "string " + params::quoted(value.get_ref<const std::string&>());
    case Json::value_t::array: return "sequence";
    case Json::value_t::object: return "map";
    case Json::value_t::binary: return "byte array";
    case Json::value_t::discarded: break;
  }
  return std::string(null_word);
}

std::string names(std::span<const std::string_view> keys) {
  switch (keys.size()) {
    case 0: return "nothing";
    case 1: return fmt::format("`{}`", keys[0]);
    case 2: return fmt::format("`{}` or `{}`", keys[0], keys[1]);
    default: break;
  }
  std::string out = "one of ";
  for (std::size_t i = 0; i < keys.size(); ++i) {
    if (i > 0) out += ", ";
    out += fmt::format("`{}`", keys[i]);
  }
  return out;
}

std::string missing_field(std::string_view key) { return fmt::format("missing field `{}`", key); }

std::string unknown_field(std::string_view key, std::span<const std::string_view> keys) {
  if (keys.empty()) return fmt::format("unknown field `{}`, there are no fields", key);
  return fmt::format("unknown field `{}`, expected {}", key, names(keys));
}

std::string unknown_variant(std::string_view word, std::span<const std::string_view> words) {
  if (words.empty()) return fmt::format("unknown variant `{}`, there are no variants", word);
  return fmt::format("unknown variant `{}`, expected {}", word, names(words));
}

std::string invalid_type(const Json& found, std::string_view expected) {
  return fmt::format("invalid type: {}, expected {}", describe(found), expected);
}

std::string invalid_value(const Json& found, std::string_view expected) {
  return fmt::format("invalid value: {}, expected {}", describe(found), expected);
}

std::string invalid_length(std::size_t length, std::string_view expected) {
  return fmt::format("invalid length {}, expected {}", length, expected);
}

std::string no_variant(std::string_view untagged_enum) {
  return fmt::format("data did not match any variant of untagged enum {}", untagged_enum);
}

std::string record_length_expectation(std::string_view struct_name, std::size_t fields) {
  if (fields == 1) return fmt::format("{} with 1 element", struct_name);
  return fmt::format("{} with {} elements", struct_name, fields);
}

std::string surplus_expectation(Surplus surplus, std::size_t fields) {
  if (surplus == Surplus::FewerInArray) return "fewer elements in array";
  if (fields == 1) return "1 element in sequence";
  return fmt::format("{} elements in sequence", fields);
}

Dialect::Dialect(std::string_view word) : previous_(null_word) { null_word = word; }
Dialect::~Dialect() { null_word = previous_; }

Read<double> f64(const Json& value) {
  if (!value.is_number()) return refuse(invalid_type(value, "f64"));
  return value.get<double>();
}

Read<std::int32_t> i32(const Json& value) { return integer<std::int32_t>(value, "i32"); }
Read<std::int64_t> i64(const Json& value) { return integer<std::int64_t>(value, "i64"); }
Read<std::uint32_t> u32(const Json& value) { return integer<std::uint32_t>(value, "u32"); }
Read<std::uint64_t> u64(const Json& value) { return integer<std::uint64_t>(value, "u64"); }
Read<std::size_t> usize(const Json& value) { return integer<std::size_t>(value, "usize"); }

Read<bool> boolean(const Json& value) {
  if (!value.is_boolean()) return refuse(invalid_type(value, "a boolean"));
  return value.get<bool>();
}

Read<std::string> string(const Json& value) {
  if (!value.is_string()) return refuse(invalid_type(value, "a string"));
  return value.get<std::string>();
}

Read<Json> any(const Json& value) { return value; }

Read<std::size_t> word(const Json& value, const Words& words) {
  auto lookup = [&](std::string_view text) -> Read<std::size_t> {
    for (std::size_t i = 0; i < words.words.size(); ++i)
      if (words.words[i] == text) return i;
    return refuse(unknown_variant(text, words.words));
  };
  if (value.is_string()) return lookup(value.get_ref<const std::string&>());
  if (value.is_object()) {
    if (value.size() != 1) return refuse(invalid_value(value, "map with a single key"));
    const auto it = value.begin();
    auto got = lookup(it.key());
    if (!got) return got;
    const Json& unit = it.value();
    if (unit.is_null() || (words.empty_map_unit && unit.is_object() && unit.empty())) return got;
    return refuse(invalid_type(unit, "unit"));
  }
  if (words.index) {
    if (const auto n = integer_of(value)) {
      if (!n->negative && n->magnitude < words.words.size()) return static_cast<std::size_t>(n->magnitude);
      if (!n->negative)
        return refuse(invalid_value(value, fmt::format("variant index 0 <= i < {}", words.words.size())));
    }
  }
  return refuse(invalid_type(value, "string or map"));
}

Read<Tagged> tagged(const Json& value, std::string_view tag, std::string_view expecting,
                    std::span<const std::string_view> variants) {
  auto name_of = [&](const Json& word) -> Read<std::size_t> {
    if (!word.is_string()) return refuse(invalid_type(word, "variant identifier"));
    const auto& text = word.get_ref<const std::string&>();
    for (std::size_t i = 0; i < variants.size(); ++i)
      if (variants[i] == text) return i;
    return refuse(unknown_variant(text, variants));
  };
  if (value.is_object()) {
    const auto it = value.find(std::string(tag));
    if (it == value.end()) return refuse(missing_field(tag));
    auto variant = name_of(*it);
    if (!variant) return refuse(std::move(variant.error()));
    Json rest = value;
    rest.erase(std::string(tag));
    return Tagged{*variant, std::move(rest)};
  }
  if (value.is_array()) {
    if (value.empty()) return refuse(missing_field(tag));
    auto variant = name_of(value.front());
    if (!variant) return refuse(std::move(variant.error()));
    Json rest = Json::array();
    for (std::size_t i = 1; i < value.size(); ++i) rest.push_back(value[i]);
    return Tagged{*variant, std::move(rest)};
  }
  return refuse(invalid_type(value, expecting));
}

std::string quoted(std::string_view s) {
  std::string out = "\"";
  for (std::size_t i = 0; i < s.size(); ++i) {
    const auto c = static_cast<unsigned char>(s[i]);
    switch (c) {
      case '"': out += "\\\""; continue;
      case '\\': out += "\\\\"; continue;
      case '\n': out += "\\n"; continue;
      case '\r': out += "\\r"; continue;
      case '\t': out += "\\t"; continue;
      case '\0': out += "\\0"; continue;
      default: break;
    }
    if (c < 0x20 || c == 0x7f) {
      out += fmt::format("\\u{{{:x}}}", c);
    } else if (c == 0xc2 && i + 1 < s.size() && static_cast<unsigned char>(s[i + 1]) >= 0x80 &&
               static_cast<unsigned char>(s[i + 1]) <= 0x9f) {
      // C1 controls, U+0080 to U+009F.
      out += fmt::format("\\u{{{:x}}}", static_cast<unsigned char>(s[i + 1]));
      ++i;
    } else {
      out.push_back(static_cast<char>(c));
    }
  }
  out.push_back('"');
  return out;
}


}  // namespace params
