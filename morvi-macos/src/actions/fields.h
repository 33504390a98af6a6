// The pieces the action and params readers are built from. Each returns the value or the reader's
// message; the wording follows the JSON reader's forms ("invalid type: null, expected f64").
#pragma once

#include <array>
#include <cstdint>
#include <expected>
#include <functional>
#include <optional>
#include <span>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

namespace actions::fields {

template <typename T>
using Read = std::expected<T, std::string>;

// How a value found is named: "null", "boolean `true`", "integer `5`", "floating point `3.0`",
// "string \"x\"", "sequence", "map".
std::string describe(const nlohmann::json& value);

std::string invalid_type(const nlohmann::json& value, std::string_view expected);
// `a`; `a` or `b`; one of `a`, `b`, `c`.
std::string name_list(std::span<const std::string_view> names);

Read<double> number(const nlohmann::json& value);
// `what` is the expected kind written into messages: "u64" or "usize".
Read<std::uint64_t> u64(const nlohmann::json& value, std::string_view what = "u64");
Read<std::uint32_t> u32(const nlohmann::json& value);
Read<std::int32_t> i32(const nlohmann::json& value);
Read<std::string> string(const nlohmann::json& value);
Read<bool> boolean(const nlohmann::json& value);

// A word of an enumeration, as a string or as an object with the word as its one key and null
// (or an empty object) as its value. Returns the word's position in `words`.
Read<std::size_t> word(const nlohmann::json& value, std::span<const std::string_view> words);

template <typename E, std::size_t N>
Read<E> word(const nlohmann::json& value, const std::array<std::string_view, N>& words) {
  auto i = word(value, std::span<const std::string_view>(words));
  if (!i) return std::unexpected(std::move(i.error()));
  return static_cast<E>(*i);
}

// A list whose elements are each read by `element`; the first failure ends reading.
template <typename T, typename F>
Read<std::vector<T>> list(const nlohmann::json& value, F&& element) {
  if (!value.is_array()) return std::unexpected(invalid_type(value, "a sequence"));
  std::vector<T> out;
  out.reserve(value.size());
  for (const auto& item : value) {
    Read<T> r = element(item);
    if (!r) return std::unexpected(std::move(r.error()));
    out.push_back(std::move(*r));
  }
  return out;
}

enum class Presence : std::uint8_t {
  Required,  // must be there; null only where the field's reader takes it
  Optional,  // missing or null: absent
  Default,   // may be missing; null goes to the field's reader (and is refused there)
};

// Reads one field's value into the record under construction; returns the message on failure.
using Setter = std::function<std::optional<std::string>(const nlohmann::json&)>;

struct Field {
  std::string_view name;
  Presence presence;
  Setter set;
};

// How a record's array form is read.
enum class Arrays : std::uint8_t {
  // Trailing optional and defaulted fields may be left off; an over-long array is refused with
  // "invalid length {}, expected fewer elements in array".
  Params,
  // Inside an action: only defaulted fields may be left off; an over-long array is refused with
  // "invalid length {}, expected {} elements in sequence".
  Action,
};

struct Shape {
  std::string_view expecting;  // "struct Spot", "internally tagged enum Action"
  std::string length_name;     // "struct Spot with 3 elements"
  Arrays arrays;
};

// Reads an object (members in key order, unknown keys refused, then missing required fields in
// field order) or an array of the fields in field order. `skip` names a member that is not a field
// (the tag of an action). Returns the first failure's message.
std::optional<std::string> record(const nlohmann::json& value, const Shape& shape, std::span<Field> fields,
                                  std::string_view skip = {});

// "struct Spot with 3 elements", "struct variant Action::Wait with 1 element".
std::string with_elements(std::string_view name, std::size_t count);

}  // namespace actions::fields
