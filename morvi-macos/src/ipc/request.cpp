#include "ipc/request.h"

#include <exception>
#include <set>

namespace ipc {
namespace {

using nlohmann::json;

// Thrown inside the parser callback to abandon a header at once; never leaves this file.
struct Refused : std::exception {};

Result<Request> malformed() { return fail(error::Code::BadRequest, std::string(MALFORMED)); }

// Parses with excess depth refused and a key repeated among the header's own members refused: a
// header whose meaning depends on which of two "id"s wins is not one to guess at. Inside params a
// repeated key keeps its last value, as the params readers expect.
std::optional<json> parse_strict(std::string_view text) {
  // The parser takes a NUL for the end of its input, whatever range it is given, and would serve
  // the header before it; a raw NUL is never part of JSON text, so it spoils the header.
  if (text.find('\0') != std::string_view::npos) return std::nullopt;
  std::set<std::string> header_keys;
  int open_objects = 0;
  bool header_is_object = false;
  auto check = [&](int depth, json::parse_event_t event, json& parsed) {
    switch (event) {
      case json::parse_event_t::object_start:
        if (depth >= MAX_HEADER_DEPTH) throw Refused{};
        if (depth == 0) header_is_object = true;
        ++open_objects;
        break;
      case json::parse_event_t::array_start:
        if (depth >= MAX_HEADER_DEPTH) throw Refused{};
        break;
      case json::parse_event_t::key:
        if (header_is_object && open_objects == 1 && !header_keys.insert(parsed.get<std::string>()).second) {
          throw Refused{};
        }
        break;
      case json::parse_event_t::object_end:
        --open_objects;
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
