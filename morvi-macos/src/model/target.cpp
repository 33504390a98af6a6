#include "model/target.h"

#include <cmath>

namespace model {

namespace {

const params::Record<Target>& target_shape() {
  static const params::Record<Target> r{
      "Target",
      {params::required("pid", &Target::pid, params::i32),
       params::required("processStartedAtMs", &Target::process_started_at_ms, params::i64),
       params::required("windowId", &Target::window_id, params::u32),
       params::required("bounds", &Target::bounds, &Bounds::read)}};
  return r;
}

params::Read<ScreenKind> screen_kind(const nlohmann::json& value) {
  // The variant's number is taken in place of its word.
  static const params::Words words{{"screen"}, false, true};
  return params::word_as<ScreenKind>(value, words);
}

// The screen form reads only `kind` and lets other keys pass; it has no array form.
const params::Record<Screen>& screen_shape() {
  static const params::Record<Screen> r{
      "Screen", {params::required("kind", &Screen::kind, screen_kind)}, true, false};
  return r;
}

}  // namespace

params::Read<Target> Target::read(const nlohmann::json& value) {
  params::Dialect dialect(NULL_WORD);
  return params::read(value, target_shape());
}

Result<void> Target::validate() const {
  const bool ok = pid > 0 && window_id != 0 && process_started_at_ms > 0 && std::isfinite(bounds.x) &&
                  std::isfinite(bounds.y) && std::isfinite(bounds.width) && bounds.width > 0 &&
                  std::isfinite(bounds.height) && bounds.height > 0;
  if (!ok)
    return fail(error::Code::BadParams, "Target requires positive process and window identities and finite positive bounds");
  return {};
}

Result<void> Target::require_match(const Target& live) const {
  // Exact float equality: a window moved or resized by any amount, or NaN, no longer matches.
  const bool same = pid == live.pid && process_started_at_ms == live.process_started_at_ms &&
                    window_id == live.window_id && bounds.x == live.bounds.x && bounds.y == live.bounds.y &&
                    bounds.width == live.bounds.width && bounds.height == live.bounds.height;
  if (!same) return fail(error::Code::StaleTarget, "Target process identity or window bounds changed");
  return {};
}

params::Read<Surface> Surface::read(const nlohmann::json& value) {
  params::Dialect dialect(NULL_WORD);
  return params::untagged<Surface>(
      value, "Surface",
      [](const nlohmann::json& v) -> params::Read<Surface> {
        auto target = params::read(v, target_shape());
        if (!target) return params::refuse(std::move(target.error()));
        return Surface::window(std::move(*target));
      },
      [](const nlohmann::json& v) -> params::Read<Surface> {
        auto screen = params::read(v, screen_shape());
        if (!screen) return params::refuse(std::move(screen.error()));
        return Surface{*screen};
      });
}

nlohmann::json to_json(const Target& t) {
  return nlohmann::json{{"pid", t.pid},
                        {"processStartedAtMs", t.process_started_at_ms},
                        {"windowId", t.window_id},
                        {"bounds", to_json(t.bounds)}};
}
void to_json(nlohmann::json& out, const Target& target) { out = to_json(target); }

nlohmann::json to_json(const Surface& surface) {
  if (const Target* t = surface.target()) return to_json(*t);
  return nlohmann::json{{"kind", "screen"}};
}
void to_json(nlohmann::json& out, const Surface& surface) { out = to_json(surface); }

std::string to_string(const Target& t) {
  return fmt::format("Target {{ pid: {}, process_started_at_ms: {}, window_id: {}, bounds: {} }}", t.pid,
                     t.process_started_at_ms, t.window_id, to_string(t.bounds));
}

std::string to_string(const Surface& surface) {
  if (const Target* t = surface.target()) return fmt::format("Window({})", to_string(*t));
  return "Screen { kind: Screen }";
}

std::string to_string(ScreenKind) { return "Screen"; }

}  // namespace model
