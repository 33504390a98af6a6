// Trees of the simulated desktop's control socket, as its "tree" op answers them.
#pragma once

#include <optional>
#include <string>

#include <nlohmann/json.hpp>

namespace testing_support {

// The first node of a control-socket tree with that role (and title, when given), depth first; null
// when there is none.
inline nlohmann::json find(const nlohmann::json& node, const std::string& role,
                           const std::optional<std::string>& title = std::nullopt) {
  if (node.value("role", "") == role && (!title || node.value("title", "") == *title)) return node;
  for (const auto& child : node.value("children", nlohmann::json::array())) {
    auto found = find(child, role, title);
    if (!found.is_null()) return found;
  }
  return nullptr;
}

}  // namespace testing_support
