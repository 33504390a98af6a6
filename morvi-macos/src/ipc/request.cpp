#include "ipc/request.h"

#include <exception>
#include <set>
#include <vector>

namespace ipc {
namespace {

using nlohmann::json;

// Thrown inside the parser callback to abandon a header at once; never leaves this file.
struct Refused : std::exception {};

Result<Request> malformed() { return fail(error::Code::BadRequest, std::string(MALFORMED)); }

// Parses with duplicate keys and excess depth refused at every level: a header whose meaning
// depends on which of two equal keys wins is not one we want to guess at.
std::optional<json> parse_strict(std::string_view text) {
  std::vector<std::set<std::string>> keys;
  auto check = [&keys](int depth, json::parse_event_t event, json& parsed) {
    switch (event) {
      case json::parse_event_t::object_start:
        if (depth >= MAX_HEADER_DEPTH) throw Refused{};
        keys.emplace_back();
        break;
      case json::parse_event_t::array_start:
        if (depth >= MAX_HEADER_DEPTH) throw Refused{};
        break;
      case json::parse_event_t::key:
        if (keys.empty() || !keys.back().insert(parsed.get<std::string>()).second) throw Refused{};
        break;
      case json::parse_event_t::object_end:
        if (!keys.empty()) keys.pop_back();
        break;
      default:
        break;
    }
    return true;
  };
  try {
    json value = json::parse(text.begin(), text.end(), check, /*allow_exceptions=*/true,
                             /*ignore_comments=*/false);
    return value;
  } catch (...) {
    return std::nullopt;
  }
}

bool read_id(const json& v, std::uint64_t& out) {
  if (!v.is_number_unsigned()) {
    // Non-negative values of a signed JSON integer cannot occur (the parser stores them unsigned);
    // negative numbers and every float, 7.0 included, are refused.
    return false;
  }
  out = v.get<std::uint64_t>();
  return true;
}

}  // namespace

Result<Request> parse_request(std::string_view header) {
  auto parsed = parse_strict(header);
  if (!parsed) return malformed();
  json& value = *parsed;
  Request request;
  const json* id = nullptr;
  const json* method = nullptr;
  json* params = nullptr;
  json* bodies = nullptr;
  if (value.is_object()) {
    for (auto it = value.begin(); it != value.end(); ++it) {
      const std::string& key = it.key();
      if (key == "id") {
        id = &it.value();
      } else if (key == "method") {
        method = &it.value();
      } else if (key == "params") {
        params = &it.value();
      } else if (key == "bodies") {
        bodies = &it.value();
      } else {
        return malformed();
      }
    }
  } else if (value.is_array()) {
    if (value.size() < 2 || value.size() > 4) return malformed();
    id = &value[0];
    method = &value[1];
    if (value.size() > 2) params = &value[2];
    if (value.size() > 3) bodies = &value[3];
  } else {
    return malformed();
  }
  if (id == nullptr || method == nullptr) return malformed();
  if (!read_id(*id, request.id)) return malformed();
  if (!method->is_string()) return malformed();
  request.method = method->get<std::string>();
  if (params != nullptr) request.params = std::move(*params);
  if (bodies != nullptr) {
    if (!bodies->is_array()) return malformed();
    request.bodies = std::move(*bodies);
  }
  return request;
}

}  // namespace ipc
