// Test-only module: arranges the platform stand-ins that the addons use, in the same process
// and through the same shared stand-in library. One function, `call(command, json)`, answers
// JSON, so the tests' helper (sim.js) gives it its shape.
#include <node_api.h>

#include <nlohmann/json.hpp>

#include <exception>
#include <functional>
#include <map>
#include <stdexcept>
#include <string>

#include "platform/main_bundle.h"
#include "platform/notifications.h"
#include "platform/status_bar.h"

namespace sb = platform::status_bar;
namespace un = platform::notifications;
using nlohmann::json;

namespace {

sb::Rect rect_of(const json& j) {
  if (!j.is_array() || j.size() != 4) return {};
  return {j[0].get<double>(), j[1].get<double>(), j[2].get<double>(), j[3].get<double>()};
}

json json_of(sb::Rect r) { return json::array({r.x, r.y, r.width, r.height}); }

std::shared_ptr<sb::View> build_view(const json& spec) {
  const std::string kind = spec.value("kind", "view");
  const sb::Rect frame = rect_of(spec.value("frame", json::array()));
  std::shared_ptr<sb::View> view;
  if (kind == "statusBarButton") {
    view = std::make_shared<sb::StatusBarButton>(frame, spec.value("className", "NSStatusBarButton"));
  } else if (kind == "imageView") {
    view = std::make_shared<sb::ImageView>(frame, spec.value("className", "NSImageView"));
  } else if (kind == "view") {
    view = std::make_shared<sb::View>(frame, spec.value("className", "NSView"));
  } else {
    throw std::runtime_error("unknown view kind " + kind);
  }
  view->set_identifier(spec.value("id", ""));
  view->set_autoresizing_mask(spec.value("autoresizingMask", 0u));
  for (const auto& sub : spec.value("subviews", json::array())) {
    view->add_subview(build_view(sub), sb::Ordering::Above, nullptr);
  }
  return view;
}

json describe(const sb::View& view) {
  json out{{"className", view.class_name()},
           {"id", view.identifier()},
           {"frame", json_of(view.frame())},
           {"autoresizingMask", view.autoresizing_mask()},
           {"accessibilityElement", view.accessibility_element()}};
  if (auto* image_view = dynamic_cast<const sb::ImageView*>(&view)) {
    out["imageScaling"] = static_cast<std::int64_t>(image_view->image_scaling());
    out["imageAlignment"] = static_cast<std::int64_t>(image_view->image_alignment());
    if (const auto& image = image_view->image()) {
      json reps = json::array();
      for (const auto& rep : image->representations()) {
        const auto& px = rep->rgba();
        reps.push_back({{"pixelsWide", rep->pixels_wide()},
                        {"pixelsHigh", rep->pixels_high()},
                        {"size", {rep->size().width, rep->size().height}},
                        {"firstPixel", px.size() >= 4 ? json::array({px[0], px[1], px[2], px[3]}) : json::array()}});
      }
      out["image"] = {{"size", {image->size().width, image->size().height}}, {"representations", reps}};
      out["imageRect"] = json_of(image_view->image_rect());
    } else {
      out["image"] = nullptr;
    }
  }
  json subs = json::array();
  for (const auto& sub : view.subviews()) subs.push_back(describe(*sub));
  out["subviews"] = subs;
  return out;
}

// By identifier, or by class name for views the tests do not make (the overlay).
sb::View* find_view(sb::View* view, const std::string& key) {
  if (!view) return nullptr;
  if (view->identifier() == key || view->class_name() == key) return view;
  for (const auto& sub : view->subviews()) {
    if (sb::View* found = find_view(sub.get(), key)) return found;
  }
  return nullptr;
}

sb::View& view_by_id(const std::string& key) {
  for (const auto& window : sb::application_windows()) {
    if (sb::View* found = find_view(window->content_view().get(), key)) return *found;
  }
  throw std::runtime_error("no view " + key);
}

un::sim::Timing timing_of(const std::string& name) {
  if (name == "now") return un::sim::Timing::Now;
  if (name == "later") return un::sim::Timing::Later;
  if (name == "never") return un::sim::Timing::Never;
  throw std::runtime_error("unknown timing " + name);
}

using Command = std::function<json(const json&)>;

const std::map<std::string, Command>& commands() {
  static const std::map<std::string, Command> table{
      {"statusBar.setWindows",
       [](const json& args) {
         std::vector<std::shared_ptr<sb::Window>> windows;
         for (const auto& w : args.at("windows")) {
           auto window = std::make_shared<sb::Window>(w.value("className", "NSWindow"),
                                                      rect_of(w.value("frame", json::array())));
           if (w.contains("content")) window->set_content_view(build_view(w.at("content")));
           windows.push_back(window);
         }
         sb::sim::set_application_windows(std::move(windows));
         return json(nullptr);
       }},
      {"statusBar.describe",
       [](const json&) {
         json out = json::array();
         for (const auto& w : sb::application_windows()) {
           out.push_back({{"className", w->class_name()},
                          {"frame", json_of(w->frame())},
                          {"content", w->content_view() ? describe(*w->content_view()) : json(nullptr)}});
         }
         return out;
       }},
      {"statusBar.setFrame",
       [](const json& args) {
         view_by_id(args.at("id").get<std::string>()).set_frame(rect_of(args.at("frame")));
         return json(nullptr);
       }},
      {"statusBar.remove",
       [](const json& args) {
         view_by_id(args.at("id").get<std::string>()).remove_from_superview();
         return json(nullptr);
       }},
      {"statusBar.hitTest",
       [](const json& args) {
         auto windows = sb::application_windows();
         const auto index = args.at("window").get<std::size_t>();
         if (index >= windows.size()) throw std::runtime_error("no such window");
         const auto& p = args.at("point");
         sb::View* hit = windows[index]->hit_test({p.at(0).get<double>(), p.at(1).get<double>()});
         if (!hit) return json(nullptr);
         return json{{"className", hit->class_name()}, {"id", hit->identifier()}};
       }},
      {"notifications.reset",
       [](const json&) {
         un::sim::reset();
         platform::main_bundle::sim::set_identifier(std::nullopt);
         return json(nullptr);
       }},
      {"notifications.setBundleIdentifier",
       [](const json& args) {
         const auto& id = args.at("id");
         platform::main_bundle::sim::set_identifier(id.is_null() ? std::nullopt
                                                                 : std::optional(id.get<std::string>()));
         return json(nullptr);
       }},
      {"notifications.setSettings",
       [](const json& args) {
         un::sim::set_settings({static_cast<un::AuthorizationStatus>(args.at("authorizationStatus").get<std::int64_t>()),
                                static_cast<un::Setting>(args.at("alertSetting").get<std::int64_t>()),
                                static_cast<un::AlertStyle>(args.at("alertStyle").get<std::int64_t>())});
         return json(nullptr);
       }},
      {"notifications.settings",
       [](const json&) {
         const auto s = un::sim::settings();
         return json{{"authorizationStatus", static_cast<std::int64_t>(s.authorization_status)},
                     {"alertSetting", static_cast<std::int64_t>(s.alert_setting)},
                     {"alertStyle", static_cast<std::int64_t>(s.alert_style)}};
       }},
      {"notifications.setTiming",
       [](const json& args) {
         if (args.contains("settings")) un::sim::set_settings_timing(timing_of(args.at("settings")));
         if (args.contains("request")) un::sim::set_request_timing(timing_of(args.at("request")));
         return json(nullptr);
       }},
      {"notifications.setDecision",
       [](const json& args) {
         const auto name = args.at("decision").get<std::string>();
         const auto decision = name == "allow"  ? un::sim::Decision::Allow
                               : name == "deny" ? un::sim::Decision::Deny
                               : name == "fail" ? un::sim::Decision::Fail
                                                : throw std::runtime_error("unknown decision " + name);
         const auto& d = args.value("description", json(nullptr));
         un::sim::set_request_decision(decision, d.is_null() ? std::nullopt : std::optional(d.get<std::string>()));
         return json(nullptr);
       }},
      {"notifications.answerHeld", [](const json&) { return json(un::sim::answer_held()); }},
      {"notifications.held", [](const json&) { return json(un::sim::held()); }},
      {"notifications.drain",
       [](const json&) {
         un::sim::drain();
         return json(nullptr);
       }},
      {"notifications.counts",
       [](const json&) {
         const auto c = un::sim::counts();
         return json{{"settingsQueries", c.settings_queries},
                     {"authorizationRequests", c.authorization_requests},
                     {"lastOptions", c.last_options},
                     {"completionsRun", c.completions_run}};
       }},
  };
  return table;
}

std::string string_arg(napi_env env, napi_value value) {
  size_t length = 0;
  if (napi_get_value_string_utf8(env, value, nullptr, 0, &length) != napi_ok) throw std::runtime_error("expected a string");
  std::string out(length, '\0');
  napi_get_value_string_utf8(env, value, out.data(), length + 1, &length);
  return out;
}

napi_value call(napi_env env, napi_callback_info info) {
  try {
    size_t argc = 2;
    napi_value argv[2] = {nullptr, nullptr};
    napi_get_cb_info(env, info, &argc, argv, nullptr, nullptr);
    if (argc < 2) throw std::runtime_error("call expects a command and its JSON arguments");
    const auto name = string_arg(env, argv[0]);
    const auto found = commands().find(name);
    if (found == commands().end()) throw std::runtime_error("unknown command " + name);
    const std::string reply = found->second(json::parse(string_arg(env, argv[1]))).dump();
    napi_value out = nullptr;
    napi_create_string_utf8(env, reply.data(), reply.size(), &out);
    return out;
  } catch (const std::exception& e) {
    napi_throw_error(env, nullptr, e.what());
    return nullptr;
  }
}

}  // namespace

extern "C" {
NAPI_MODULE_EXPORT napi_value napi_register_module_v1(napi_env env, napi_value exports) {
  napi_value fn = nullptr;
  napi_create_function(env, "call", NAPI_AUTO_LENGTH, call, nullptr, &fn);
  napi_set_named_property(env, exports, "call", fn);
  return exports;
}
NAPI_MODULE_EXPORT int32_t node_api_module_get_api_version_v1(void) { return 8; }
}
