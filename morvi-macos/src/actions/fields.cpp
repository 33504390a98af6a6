#include "actions/fields.h"

#include <limits>
#include <vector>

#include <fmt/format.h>

#include "actions/text.h"

namespace actions::fields {
namespace {

std::string invalid_value(const nlohmann::json& value, std::string_view expected) {
  return fmt::format("invalid value: {}, expected {}", describe(value), expected);
}

std::string invalid_length(std::size_t length, std::string_view expected) {
  return fmt::format("invalid length {}, expected {}", length, expected);
}

}  // namespace

std::string describe(const nlohmann::json& value) {
  switch (value.type()) {
    case nlohmann::json::value_t::null: return "null";
    case nlohmann::json::value_t::boolean: return value.get<bool>() ? "boolean `true`" : "boolean `false`";
    case nlohmann::json::value_t::number_integer: return fmt::format("integer `{}`", value.get<std::int64_t>());
    case nlohmann::json::value_t::number_unsigned: return fmt::format("integer `{}`", value.get<std::uint64_t>());
    case nlohmann::json::value_t::number_float:
      return fmt::format("floating point `{}`", text::with_point(value.get<double>()));
    case nlohmann::json::value_t::string: return "string " + text::quoted(value.get_ref<const std::string&>());
    case nlohmann::json::value_t::array: return "sequence";
    default: return "map";
  }
}

std::string invalid_type(const nlohmann::json& value, std::string_view expected) {
  return fmt::format("invalid type: {}, expected {}", describe(value), expected);
}

std::string name_list(std::span<const std::string_view> names) {
  if (names.size() == 1) return fmt::format("`{}`", names[0]);
  if (names.size() == 2) return fmt::format("`{}` or `{}`", names[0], names[1]);
  std::string out = "one of ";
  for (std::size_t i = 0; i < names.size(); ++i) {
    if (i) out += ", ";
    out += fmt::format("`{}`", names[i]);
  }
  return out;
}

Read<double> number(const nlohmann::json& value) {
  if (!value.is_number()) return std::unexpected(invalid_type(value, "f64"));
  return value.get<double>();
}

Read<std::uint64_t> u64(const nlohmann::json& value, std::string_view what) {
  if (value.is_number_unsigned()) return value.get<std::uint64_t>();
  if (value.is_number_integer()) {
    // nlohmann keeps non-negative integers unsigned, so a signed one is negative.
    const auto v = value.get<std::int64_t>();
    if (v >= 0) return static_cast<std::uint64_t>(v);
    return std::unexpected(invalid_value(value, what));
  }
  return std::unexpected(invalid_type(value, what));
}

Read<std::uint32_t> u32(const nlohmann::json& value) {
  auto v = u64(value, "u32");
  if (!v) return std::unexpected(std::move(v.error()));
  if (*v > std::numeric_limits<std::uint32_t>::max()) return std::unexpected(invalid_value(value, "u32"));
  return static_cast<std::uint32_t>(*v);
}

Read<std::int32_t> i32(const nlohmann::json& value) {
  if (value.is_number_unsigned()) {
    const auto v = value.get<std::uint64_t>();
    if (v > static_cast<std::uint64_t>(std::numeric_limits<std::int32_t>::max())) {
      return std::unexpected(invalid_value(value, "i32"));
    }
    return static_cast<std::int32_t>(v);
  }
  if (value.is_number_integer()) {
    const auto v = value.get<std::int64_t>();
    if (v < std::numeric_limits<std::int32_t>::min() || v > std::numeric_limits<std::int32_t>::max()) {
      return std::unexpected(invalid_value(value, "i32"));
    }
    return static_cast<std::int32_t>(v);
  }
  return std::unexpected(invalid_type(value, "i32"));
}

Read<std::string> string(const nlohmann::json& value) {
  if (!value.is_string()) return std::unexpected(invalid_type(value, "a string"));
  return value.get<std::string>();
}

Read<bool> boolean(const nlohmann::json& value) {
  if (!value.is_boolean()) return std::unexpected(invalid_type(value, "a boolean"));
  return value.get<bool>();
}

Read<std::size_t> word(const nlohmann::json& value, std::span<const std::string_view> words) {
  auto find = [&](const std::string& w) -> Read<std::size_t> {
    for (std::size_t i = 0; i < words.size(); ++i) {
      if (words[i] == w) return i;
    }
    return std::unexpected(fmt::format("unknown variant `{}`, expected {}", w, name_list(words)));
  };
  if (value.is_string()) return find(value.get_ref<const std::string&>());
  if (value.is_object()) {
    if (value.size() != 1) return std::unexpected(std::string("invalid value: map, expected map with a single key"));
    auto it = value.begin();
    auto found = find(it.key());
    if (!found) return found;
    const auto& inner = it.value();
    if (inner.is_null() || (inner.is_object() && inner.empty())) return found;
    return std::unexpected(invalid_type(inner, "unit"));
  }
  return std::unexpected(invalid_type(value, "string or map"));
}

std::string with_elements(std::string_view name, std::size_t count) {
  return fmt::format("{} with {} element{}", name, count, count == 1 ? "" : "s");
}

std::optional<std::string> record(const nlohmann::json& value, const Shape& shape, std::span<Field> fields,
                                  std::string_view skip) {
  if (value.is_object()) {
    std::vector<bool> seen(fields.size(), false);
    for (const auto& [key, member] : value.items()) {
      if (!skip.empty() && key == skip) continue;
      std::size_t i = 0;
      while (i < fields.size() && fields[i].name != key) ++i;
      if (i == fields.size()) {
        std::vector<std::string_view> names;
        for (const Field& f : fields) names.push_back(f.name);
        return fmt::format("unknown field `{}`, expected {}", key, name_list(names));
      }
      seen[i] = true;
      if (fields[i].presence == Presence::Optional && member.is_null()) continue;
      if (auto failure = fields[i].set(member)) return failure;
    }
    for (std::size_t i = 0; i < fields.size(); ++i) {
      if (!seen[i] && fields[i].presence == Presence::Required) return fmt::format("missing field `{}`", fields[i].name);
    }
    return std::nullopt;
  }
  if (value.is_array()) {
    const std::size_t n = value.size();
    for (std::size_t i = 0; i < fields.size(); ++i) {
      if (i >= n) {
        const bool may_end = fields[i].presence == Presence::Default ||
                             (shape.arrays == Arrays::Params && fields[i].presence == Presence::Optional);
        if (may_end) continue;
        return invalid_length(n, shape.length_name);
      }
      const auto& member = value[i];
      if (fields[i].presence == Presence::Optional && member.is_null()) continue;
      if (auto failure = fields[i].set(member)) return failure;
    }
    if (n > fields.size()) {
      if (shape.arrays == Arrays::Params) return invalid_length(n, "fewer elements in array");
      return invalid_length(n, fmt::format("{} element{} in sequence", fields.size(), fields.size() == 1 ? "" : "s"));
    }
    return std::nullopt;
  }
  return invalid_type(value, shape.expecting);
}

}  // namespace actions::fields
