#include "model/app.h"

namespace model {

namespace {
nlohmann::json text_or_null(const std::optional<std::string>& text) {
  if (text) return *text;
  return nullptr;
}
}  // namespace

nlohmann::json to_json(const Window& w) {
  nlohmann::json out{{"target", to_json(w.target)}, {"title", text_or_null(w.title)}, {"focused", w.focused}};
  // The one snake_case key of the replies.
  if (w.parked_offscreen) out["parked_offscreen"] = true;
  return out;
}
void to_json(nlohmann::json& out, const Window& window) { out = to_json(window); }

nlohmann::json to_json(const App& a) {
  nlohmann::json windows = nlohmann::json::array();
  for (const auto& w : a.windows) windows.push_back(to_json(w));
  return nlohmann::json{{"pid", a.pid},
                        {"bundleIdentifier", text_or_null(a.bundle_identifier)},
                        {"bundlePath", text_or_null(a.bundle_path)},
                        {"name", text_or_null(a.name)},
                        {"active", a.active},
                        {"windows", std::move(windows)}};
}
void to_json(nlohmann::json& out, const App& app) { out = to_json(app); }

}  // namespace model
