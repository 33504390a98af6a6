#include "request.h"

#include <nlohmann/json.hpp>

namespace device_key {
namespace {

// Reads an optional string member: absent or null is nothing; any other kind spoils the request.
bool optional_string(const nlohmann::json& object, const char* key, std::optional<std::string>& out) {
  auto it = object.find(key);
  if (it == object.end() || it->is_null()) return true;
  if (!it->is_string()) return false;
  out = it->get<std::string>();
  return true;
}

}  // namespace

std::optional<Request> read_request(std::string_view input) {
  // The parser stops at a NUL byte as if the input ended there, which would let text after a
  // complete object through; a raw NUL is never valid JSON.
  if (input.find('\0') != std::string_view::npos) return std::nullopt;
  try {
    auto json = nlohmann::json::parse(input, nullptr, /*allow_exceptions=*/false);
    if (json.is_discarded() || !json.is_object()) return std::nullopt;
    auto op = json.find("op");
    if (op == json.end() || !op->is_string()) return std::nullopt;
    Request request{op->get<std::string>(), std::nullopt, std::nullopt};
    if (!optional_string(json, "blob", request.blob) || !optional_string(json, "message", request.message)) {
      return std::nullopt;
    }
    return request;
  } catch (const std::exception&) {
    // Only allocation can throw here; such an input cannot be a request.
    return std::nullopt;
  }
}

}  // namespace device_key
