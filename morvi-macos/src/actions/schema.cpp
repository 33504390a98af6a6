#include "actions/schema.h"

#include <array>

#include "actions/keys.h"

namespace actions {
namespace {

template <std::size_t N, typename E>
std::string_view pick(const std::array<std::string_view, N>& names, E v) {
  return names.at(static_cast<std::size_t>(v));
}

}  // namespace

std::string_view wire_name(Button v) {
  return pick(std::array<std::string_view, 3>{"left", "right", "middle"}, v);
}
std::string_view wire_name(Modifier v) {
  return pick(std::array<std::string_view, 4>{"ctrl", "shift", "alt", "meta"}, v);
}
std::string_view wire_name(ClickCount v) {
  return pick(std::array<std::string_view, 3>{"single", "double", "triple"}, v);
}
std::string_view wire_name(Direction v) {
  return pick(std::array<std::string_view, 4>{"up", "down", "left", "right"}, v);
}
std::string_view wire_name(Cursor v) { return pick(std::array<std::string_view, 2>{"before", "after"}, v); }

std::string_view debug_name(Button v) {
  return pick(std::array<std::string_view, 3>{"Left", "Right", "Middle"}, v);
}
std::string_view debug_name(Direction v) {
  return pick(std::array<std::string_view, 4>{"Up", "Down", "Left", "Right"}, v);
}
std::string_view debug_name(Cursor v) { return pick(std::array<std::string_view, 2>{"Before", "After"}, v); }

std::uint64_t flag(Modifier m) {
  switch (m) {
    case Modifier::Ctrl: return FLAG_CONTROL;
    case Modifier::Shift: return FLAG_SHIFT;
    case Modifier::Alt: return FLAG_OPTION;
    case Modifier::Meta: return FLAG_COMMAND;
  }
  return 0;
}

nlohmann::json to_json(const Point& point) { return nlohmann::json{{"x", point.x}, {"y", point.y}}; }

nlohmann::json to_json(const Handled& handled) {
  nlohmann::json out = nlohmann::json::object();
  if (handled.keys) out["keys"] = true;
  out["pid"] = handled.pid;
  if (handled.pointer) out["pointer"] = to_json(*handled.pointer);
  out["windowId"] = handled.window_id;
  return out;
}

void to_json(nlohmann::json& out, const Point& point) { out = to_json(point); }
void to_json(nlohmann::json& out, const Handled& handled) { out = to_json(handled); }

}  // namespace actions
