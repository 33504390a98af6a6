#include "reply.h"

#include <nlohmann/json.hpp>

namespace device_key {

Reply emit(const std::map<std::string, std::string>& members, int status) {
  try {
    nlohmann::json object = nlohmann::json::object();
    for (const auto& [key, value] : members) object[key] = value;
    // Replacing bad UTF-8 rather than throwing keeps serialisation from failing.
    std::string compact = object.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
    std::string text;
    text.reserve(compact.size() + compact.size() / 8);
    for (char c : compact) {
      if (c == '/') text += '\\';
      text += c;
    }
    return Reply{std::move(text), status};
  } catch (const std::exception&) {
    return Reply{"{}", EXIT_FAILED};
  }
}

Reply fail(std::string_view text) { return emit({{"error", std::string(text)}}, EXIT_FAILED); }

}  // namespace device_key
