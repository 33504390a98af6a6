#include "model/compact.h"

#include <charconv>
#include <cmath>

#include <fmt/format.h>

namespace model::compact {

void number(std::string& out, double value) {
  if (!std::isfinite(value)) {
    out += "null";
    return;
  }
  // Whole numbers of moderate size (most geometry) are written "800.0" by the reply writer too;
  // the rest goes through the writer itself.
  if (value == std::trunc(value) && std::fabs(value) < 1e15 && !(value == 0 && std::signbit(value))) {
    char buf[24];
    const auto end = std::to_chars(buf, buf + sizeof buf, static_cast<long long>(value)).ptr;
    out.append(buf, end);
    out += ".0";
    return;
  }
  out += nlohmann::json(value).dump();
}

std::size_t number_size(double value) {
  if (!std::isfinite(value)) return 4;
  if (value == std::trunc(value) && std::fabs(value) < 1e15 && !(value == 0 && std::signbit(value))) {
    char buf[24];
    return static_cast<std::size_t>(std::to_chars(buf, buf + sizeof buf, static_cast<long long>(value)).ptr - buf) + 2;
  }
  std::string out;
  number(out, value);
  return out.size();
}

std::size_t number_size(std::uint64_t value) {
  char buf[24];
  return static_cast<std::size_t>(std::to_chars(buf, buf + sizeof buf, value).ptr - buf);
}

std::size_t string_size(std::string_view text) {
  // Printable ASCII stands as it is; anything else is rare enough to be written to be counted.
  for (char c : text) {
    if (c < 0x20 || c > 0x7e || c == '"' || c == '\\') {
      std::string out;
      string(out, text);
      return out.size();
    }
  }
  return text.size() + 2;
}

void number(std::string& out, std::uint64_t value) {
  char buf[24];
  out.append(buf, std::to_chars(buf, buf + sizeof buf, value).ptr);
}

void string(std::string& out, std::string_view text) {
  // Printable ASCII without quotes or backslashes is written as it stands.
  bool plain = true;
  for (char c : text) {
    if (c < 0x20 || c > 0x7e || c == '"' || c == '\\') {
      plain = false;
      break;
    }
  }
  if (plain) {
    out.push_back('"');
    out += text;
    out.push_back('"');
    return;
  }
  out += nlohmann::json(std::string(text)).dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
}

void boolean(std::string& out, bool value) { out += value ? "true" : "false"; }

void optional_string(std::string& out, const std::optional<std::string>& text) {
  if (text) {
    string(out, *text);
  } else {
    out += "null";
  }
}

void strings(std::string& out, const std::vector<std::string>& texts) {
  out.push_back('[');
  for (std::size_t i = 0; i < texts.size(); ++i) {
    if (i > 0) out.push_back(',');
    string(out, texts[i]);
  }
  out.push_back(']');
}

void key(std::string& out, std::string_view name, bool first) {
  if (!first) out.push_back(',');
  out.push_back('"');
  out += name;
  out += "\":";
}

nlohmann::json number_value(double value) {
  if (!std::isfinite(value)) return nullptr;
  return value;
}

}  // namespace model::compact
