// What a request aims at: one window of one process (`Target`), or the screen (`Surface`).
#pragma once

#include <cstdint>
#include <string>
#include <variant>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "error.h"
#include "model/bounds.h"
#include "params/params.h"

namespace model {

// One window of one process. The process start time tells a live process from a later one that
// reuses its pid.
struct Target {
  std::int32_t pid = 0;
  std::int64_t process_started_at_ms = 0;
  std::uint32_t window_id = 0;
  Bounds bounds;

  // The four keys `pid`, `processStartedAtMs`, `windowId`, `bounds`, all required; or their array.
  static params::Read<Target> read(const nlohmann::json& value);

  // bad_params unless the identities are positive and the bounds finite with a positive size.
  Result<void> validate() const;
  // stale_target unless `live` is the same process and window with exactly the same bounds.
  Result<void> require_match(const Target& live) const;

  friend bool operator==(const Target&, const Target&) = default;
};

enum class ScreenKind : std::uint8_t { Screen };

struct Screen {
  ScreenKind kind = ScreenKind::Screen;
  friend bool operator==(const Screen&, const Screen&) = default;
};

// What an observation or a batch is aimed at: a window (written as the target's own object) or
// the screen (written {"kind": "screen"}).
struct Surface {
  std::variant<Target, Screen> value;

  static Surface window(Target target) { return Surface{std::move(target)}; }
  static Surface screen() { return Surface{Screen{}}; }
  bool is_screen() const { return std::holds_alternative<Screen>(value); }
  // The window's target, or null for the screen.
  const Target* target() const { return std::get_if<Target>(&value); }

  // A target (object or array form), else an object whose `kind` is the screen kind (other keys
  // skipped), else "data did not match any variant of untagged enum Surface".
  static params::Read<Surface> read(const nlohmann::json& value);

  friend bool operator==(const Surface&, const Surface&) = default;
};

nlohmann::json to_json(const Target& target);
void to_json(nlohmann::json& out, const Target& target);
nlohmann::json to_json(const Surface& surface);
void to_json(nlohmann::json& out, const Surface& surface);

// Text forms for trace lines:
// "Target { pid: 1, process_started_at_ms: 2, window_id: 3, bounds: Bounds { ... } }",
// "Window(Target { ... })" or "Screen { kind: Screen }", and "Screen".
std::string to_string(const Target& target);
std::string to_string(const Surface& surface);
std::string to_string(ScreenKind kind);

}  // namespace model

template <>
struct fmt::formatter<model::Target> : fmt::formatter<std::string_view> {
  auto format(const model::Target& t, fmt::format_context& ctx) const {
    return fmt::formatter<std::string_view>::format(model::to_string(t), ctx);
  }
};
template <>
struct fmt::formatter<model::Surface> : fmt::formatter<std::string_view> {
  auto format(const model::Surface& s, fmt::format_context& ctx) const {
    return fmt::formatter<std::string_view>::format(model::to_string(s), ctx);
  }
};
template <>
struct fmt::formatter<model::ScreenKind> : fmt::formatter<std::string_view> {
  auto format(model::ScreenKind k, fmt::format_context& ctx) const {
    return fmt::formatter<std::string_view>::format(model::to_string(k), ctx);
  }
};
