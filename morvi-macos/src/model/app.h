// Running applications and their windows, as the `apps` reply lists them.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "model/target.h"

namespace model {

struct Window {
  Target target;
  std::optional<std::string> title;
  bool focused = false;
  bool parked_offscreen = false;  // written only when true
  friend bool operator==(const Window&, const Window&) = default;
};

struct App {
  std::int32_t pid = 0;
  std::optional<std::string> bundle_identifier;
  std::optional<std::string> bundle_path;
  std::optional<std::string> name;
  bool active = false;
  std::vector<Window> windows;
  friend bool operator==(const App&, const App&) = default;
};

nlohmann::json to_json(const Window& window);
void to_json(nlohmann::json& out, const Window& window);
nlohmann::json to_json(const App& app);
void to_json(nlohmann::json& out, const App& app);

}  // namespace model
