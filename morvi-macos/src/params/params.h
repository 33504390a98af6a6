// The one reader of request params. Every params record of the server is declared with it, so
// that every refusal is worded the same way: one English text in one of these forms
//   missing field `{}`                     unknown field `{}`, expected {}
//   unknown variant `{}`, expected {}      invalid type: {}, expected {}
//   invalid value: {}, expected {}         invalid length {}, expected {}
// plus "data did not match any variant of untagged enum {}".
//
// Readers take the already parsed params value. Its objects hold their members sorted by key, so a
// repeated key arrives once (with its last value) and members are read in byte order of their keys;
// that order decides which of several problems is reported.
//
// Declaring a record:
//
//   const params::Record<WaitChangeParams>& shape() {
//     static const params::Record<WaitChangeParams> r{
//         "WaitChangeParams",
//         {params::required("pid", &WaitChangeParams::pid, params::i32),
//          params::required("ms", &WaitChangeParams::ms, params::u64)}};
//     return r;
//   }
//   params::Read<WaitChangeParams> x = params::read(value, shape());
//
// Other properties are set by name, e.g. for the fields of a tagged variant:
//   params::Record<Wait>{.name = "Wait", .fields = {...}, .surplus = params::Surplus::InSequence,
//                        .array_expecting = "struct variant Action::Wait with 1 element"}
//
// A field is `required` (missing key: "missing field"; short array: "invalid length"), `optional`
// (an std::optional member; missing key or null: absent; still a required element of the array
// form) or `defaulted` (missing key or left off the end of the array: the member keeps the value it
// had in the record handed to `read`; null goes to the field's reader, so wrap that in `nullable`
// for an optional member with a default).
#pragma once

#include <cstddef>
#include <cstdint>
#include <expected>
#include <functional>
#include <initializer_list>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <nlohmann/json.hpp>

namespace params {

using Json = nlohmann::json;

// A reader's result: the value, or the refusal text.
template <typename T>
using Read = std::expected<T, std::string>;

inline std::unexpected<std::string> refuse(std::string text) { return std::unexpected(std::move(text)); }

// ---- texts -------------------------------------------------------------------------------------

// Shortest decimal that reads back as the same double; whole numbers get ".0" ("3.0"), very large
// or small ones an exponent ("1e16", "1.5e-7"); "NaN", "inf", "-inf" for the rest.
std::string float_text(double value);

// Between double quotes, with quotes, backslashes and control characters (C0, DEL and C1)
// escaped: \", \\, \n, \r, \t, \0, else \u{hex}. Used by refusals and trace lines alike.
std::string quoted(std::string_view s);

// What was found, as the refusals describe it: "integer `5`", "floating point `3.0`",
// "boolean `true`", "string \"a\"", "sequence", "map", and for null the word of the current dialect.
std::string describe(const Json& value);

// Accepted names: "`a`", "`a` or `b`", "one of `a`, `b`, `c`".
std::string names(std::span<const std::string_view> keys);

std::string missing_field(std::string_view key);
std::string unknown_field(std::string_view key, std::span<const std::string_view> keys);
std::string unknown_variant(std::string_view word, std::span<const std::string_view> words);
std::string invalid_type(const Json& found, std::string_view expected);
std::string invalid_value(const Json& found, std::string_view expected);
std::string invalid_length(std::size_t length, std::string_view expected);
std::string no_variant(std::string_view untagged_enum);

// The word for null of the records that describe it as "unit value" rather than "null".
inline constexpr std::string_view UNIT_VALUE = "unit value";

// How null is described in refusals ("null" by default). A reader whose refusals word null
// differently installs its word for the extent of one read; nested readers that install their own
// word take over for their own extent and then hand back.
class Dialect {
 public:
  explicit Dialect(std::string_view null_word);
  ~Dialect();
  Dialect(const Dialect&) = delete;
  Dialect& operator=(const Dialect&) = delete;

 private:
  std::string_view previous_;
};

// ---- values ------------------------------------------------------------------------------------

// Any JSON number (an integer becomes its double); expected "f64".
Read<double> f64(const Json& value);
// Integers written without fraction or exponent, in range; a fraction or exponent (5.0, 1e2) is
// an invalid type, a value out of range an invalid value. Expected "i32", "i64", "u32", "u64", "usize".
Read<std::int32_t> i32(const Json& value);
Read<std::int64_t> i64(const Json& value);
Read<std::uint32_t> u32(const Json& value);
Read<std::uint64_t> u64(const Json& value);
Read<std::size_t> usize(const Json& value);
// true or false; expected "a boolean".
Read<bool> boolean(const Json& value);
// A JSON string; expected "a string".
Read<std::string> string(const Json& value);
// Anything, null included.
Read<Json> any(const Json& value);

// A reader of std::optional<T>: null is absent, anything else goes to `element`.
template <typename F>
auto nullable(F element) {
  using T = typename std::invoke_result_t<F, const Json&>::value_type;
  return [element](const Json& value) -> Read<std::optional<T>> {
    if (value.is_null()) return std::optional<T>{};
    auto got = element(value);
    if (!got) return refuse(std::move(got.error()));
    return std::optional<T>(std::move(*got));
  };
}

// A reader of std::vector<T> from an array; expected "a sequence". The first bad element ends it.
template <typename F>
auto list(F element) {
  using T = typename std::invoke_result_t<F, const Json&>::value_type;
  return [element](const Json& value) -> Read<std::vector<T>> {
    if (!value.is_array()) return refuse(invalid_type(value, "a sequence"));
    std::vector<T> out;
    out.reserve(value.size());
    for (const auto& item : value) {
      auto got = element(item);
      if (!got) return refuse(std::move(got.error()));
      out.push_back(std::move(*got));
    }
    return out;
  };
}

// ---- enumerations ------------------------------------------------------------------------------

// Words of an enumeration, in value order. Accepted: the word as a string, or a map with that
// word as its one key and null as its value ({"left": null}).
struct Words {
  std::vector<std::string_view> words;
  // Also take an empty map as the one key's value ({"left": {}}).
  bool empty_map_unit = false;
  // Also take the value's number (0, 1, ...) in place of the word.
  bool index = false;
};

// The index of the word read. Refusals: "unknown variant", "invalid value: map, expected map with
// a single key", "invalid type: ..., expected unit" for the map's value, "invalid type: ...,
// expected string or map" for other kinds.
Read<std::size_t> word(const Json& value, const Words& words);

// The same, cast to an enumeration whose values are declared in word order.
template <typename E>
Read<E> word_as(const Json& value, const Words& words) {
  auto got = word(value, words);
  if (!got) return refuse(std::move(got.error()));
  return static_cast<E>(*got);
}

// ---- records -----------------------------------------------------------------------------------

enum class Presence : std::uint8_t { Required, Optional, Defaulted };

// What an array with more values than the record has fields is told:
//   FewerInArray: "invalid length {array length}, expected fewer elements in array"
//   InSequence:   "invalid length {array length}, expected {fields} elements in sequence"
enum class Surplus : std::uint8_t { FewerInArray, InSequence };

template <typename R>
struct Field {
  std::string_view key;
  Presence presence = Presence::Required;
  // Reads the value into the record; returns the refusal text, if any.
  std::function<std::optional<std::string>(const Json&, R&)> read;
};

template <typename R>
struct Record {
  // "Target" gives "struct Target" for the invalid type and "struct Target with 4 elements" for a
  // short array; `expecting` and `array_expecting` replace those texts when set.
  std::string name;
  std::vector<Field<R>> fields;
  bool skip_unknown = false;  // ignore keys that are not fields instead of refusing them
  bool array_form = true;     // also read from an array of the values in field order
  Surplus surplus = Surplus::FewerInArray;
  std::string expecting = {};
  std::string array_expecting = {};

  std::vector<std::string_view> keys() const {
    std::vector<std::string_view> out;
    out.reserve(fields.size());
    for (const auto& f : fields) out.push_back(f.key);
    return out;
  }
  std::string type_expectation() const { return expecting.empty() ? "struct " + name : expecting; }
  std::string length_expectation() const;
};

std::string record_length_expectation(std::string_view struct_name, std::size_t fields);
std::string surplus_expectation(Surplus surplus, std::size_t fields);

template <typename R>
std::string Record<R>::length_expectation() const {
  if (!array_expecting.empty()) return array_expecting;
  return record_length_expectation(type_expectation(), fields.size());
}

namespace detail {
template <typename R, typename T, typename F>
std::function<std::optional<std::string>(const Json&, R&)> into(T R::*member, F reader) {
  return [member, reader](const Json& value, R& record) -> std::optional<std::string> {
    auto got = reader(value);
    if (!got) return std::move(got.error());
    record.*member = std::move(*got);
    return std::nullopt;
  };
}
}  // namespace detail

template <typename R, typename T, typename F>
Field<R> required(std::string_view key, T R::*member, F reader) {
  return Field<R>{key, Presence::Required, detail::into(member, std::move(reader))};
}

// `reader` reads T; null and a missing key leave the member absent.
template <typename R, typename T, typename F>
Field<R> optional(std::string_view key, std::optional<T> R::*member, F reader) {
  return Field<R>{key, Presence::Optional, detail::into(member, nullable(std::move(reader)))};
}

template <typename R, typename T, typename F>
Field<R> defaulted(std::string_view key, T R::*member, F reader) {
  return Field<R>{key, Presence::Defaulted, detail::into(member, std::move(reader))};
}

// Reads `value` as the record: an object member by member in key order (unknown keys refused
// unless skipped, then the first missing required field in field order), or an array of the values
// in field order; anything else is an invalid type. `start` holds the defaults.
template <typename R>
Read<R> read(const Json& value, const Record<R>& record, R start = R{}) {
  const std::size_t n = record.fields.size();
  if (value.is_object()) {
    std::vector<bool> seen(n, false);
    for (auto it = value.begin(); it != value.end(); ++it) {
      const std::string& key = it.key();
      std::size_t i = 0;
      while (i < n && record.fields[i].key != key) ++i;
      if (i == n) {
        if (record.skip_unknown) continue;
        const auto keys = record.keys();
        return refuse(unknown_field(key, keys));
      }
      if (auto problem = record.fields[i].read(it.value(), start)) return refuse(std::move(*problem));
      seen[i] = true;
    }
    for (std::size_t i = 0; i < n; ++i) {
      if (!seen[i] && record.fields[i].presence == Presence::Required)
        return refuse(missing_field(record.fields[i].key));
    }
    return start;
  }
  if (value.is_array() && record.array_form) {
    for (std::size_t i = 0; i < n; ++i) {
      if (i < value.size()) {
        if (auto problem = record.fields[i].read(value[i], start)) return refuse(std::move(*problem));
      } else if (record.fields[i].presence != Presence::Defaulted) {
        return refuse(invalid_length(i, record.length_expectation()));
      }
    }
    if (value.size() > n) return refuse(invalid_length(value.size(), surplus_expectation(record.surplus, n)));
    return start;
  }
  return refuse(invalid_type(value, record.type_expectation()));
}

// ---- unions ------------------------------------------------------------------------------------

// Tries each reader in order and keeps the first success; when none reads the value, refuses with
// "data did not match any variant of untagged enum {name}" (the readers' own refusals are dropped).
template <typename T, typename... F>
Read<T> untagged(const Json& value, std::string_view name, F&&... alternatives) {
  std::optional<T> found;
  auto attempt = [&](auto&& reader) {
    if (found) return;
    auto got = reader(value);
    if (got) found.emplace(std::move(*got));
  };
  (attempt(alternatives), ...);
  if (found) return std::move(*found);
  return refuse(no_variant(name));
}

// A value tagged by one of its members (or, in the array form, by its first element): which
// variant it names and what is left to read as that variant's fields.
struct Tagged {
  std::size_t variant = 0;
  Json rest;  // the object without the tag member, or the array without its first element
};

// Object: the member `tag` (missing: "missing field `{tag}`") must be a string ("invalid type:
// ..., expected variant identifier") naming a variant ("unknown variant"). Array: the same of its
// first element (an empty array misses the tag). Other kinds: "invalid type: ..., expected
// {expecting}".
Read<Tagged> tagged(const Json& value, std::string_view tag, std::string_view expecting,
                    std::span<const std::string_view> variants);

}  // namespace params
