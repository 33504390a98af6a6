#include "model/compact.h"

#include <cmath>

#include <fmt/format.h>

namespace model::compact {

void number(std::string& out, double value) {
  if (!std::isfinite(value)) {
    out += "null";
    return;
  }
  out += nlohmann::json(value).dump();
}

void number(std::string& out, std::uint64_t value) { fmt::format_to(std::back_inserter(out), "{}", value); }

void string(std::string& out, std::string_view text) {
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
