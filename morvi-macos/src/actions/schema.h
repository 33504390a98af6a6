// The records of a run_actions batch as the agent sends them: the sixteen action variants, the
// points they aim at, the handed-back window record and the word enumerations. Plain values.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include <nlohmann/json.hpp>

namespace actions {

enum class Button : std::uint8_t { Left, Right, Middle };
enum class Modifier : std::uint8_t { Ctrl, Shift, Alt, Meta };
enum class ClickCount : std::uint8_t { Single, Double, Triple };
enum class Direction : std::uint8_t { Up, Down, Left, Right };
enum class Cursor : std::uint8_t { Before, After };

// The JSON words ("left", "ctrl", "double", "up", "before").
std::string_view wire_name(Button v);
std::string_view wire_name(Modifier v);
std::string_view wire_name(ClickCount v);
std::string_view wire_name(Direction v);
std::string_view wire_name(Cursor v);
// The names trace lines use ("Left", "Up", "Before").
std::string_view debug_name(Button v);
std::string_view debug_name(Direction v);
std::string_view debug_name(Cursor v);

// The event flag of a modifier, as in actions::Key.
std::uint64_t flag(Modifier m);

// A plain point in points.
struct Point {
  double x = 0;
  double y = 0;
  friend bool operator==(const Point&, const Point&) = default;
};

// An aim point of a pointer step; with a node the input side aims at that element instead.
struct Spot {
  double x = 0;
  double y = 0;
  std::optional<std::uint64_t> node;
  friend bool operator==(const Spot&, const Spot&) = default;
};

// The window an earlier batch acted on, handed out in a reply and handed back by the next request.
struct Handled {
  std::int32_t pid = 0;
  std::uint32_t window_id = 0;
  bool keys = false;  // key steps of a screen batch still go to this window
  std::optional<Point> pointer;  // last window-local pointer position in it
  friend bool operator==(const Handled&, const Handled&) = default;
};

nlohmann::json to_json(const Point& point);
// Members ordered by key: "keys" (only when set), "pid", "pointer" (only when present), "windowId".
nlohmann::json to_json(const Handled& handled);
// The same, for nlohmann's conversions (`json j = handled;`).
void to_json(nlohmann::json& out, const Point& point);
void to_json(nlohmann::json& out, const Handled& handled);

// One action as read, before planning supplies defaults and checks bounds.
struct Action {
  struct Click {
    double x = 0;
    double y = 0;
    std::optional<std::uint64_t> node;
    std::optional<Button> button;
    std::optional<ClickCount> count;
    std::optional<std::vector<Modifier>> modifiers;
  };
  struct Move {
    double x = 0;
    double y = 0;
    std::optional<std::uint64_t> node;
  };
  struct MoveBy {
    double dx = 0;
    double dy = 0;
  };
  struct MouseDown {
    std::optional<Button> button;
  };
  struct MouseUp {
    std::optional<Button> button;
  };
  struct Drag {
    Spot from;
    Spot to;
    std::optional<std::vector<Point>> via;
    std::optional<Button> button;
    std::optional<std::uint64_t> ms;
  };
  struct Scroll {
    double x = 0;
    double y = 0;
    std::optional<std::uint64_t> node;
    Direction direction = Direction::Down;
    std::optional<double> amount;
  };
  struct Type {
    std::string text;
  };
  struct Paste {
    std::string text;
  };
  struct Key {
    std::vector<std::string> keys;
    std::optional<std::uint64_t> hold;
    std::optional<std::uint32_t> repeat;
    std::optional<std::uint64_t> every;
  };
  struct KeyDown {
    std::vector<std::string> keys;
  };
  struct KeyUp {
    std::vector<std::string> keys;
  };
  struct SetValue {
    std::uint64_t node = 0;
    nlohmann::json value;
    bool submit = false;
  };
  struct SelectText {
    std::uint64_t node = 0;
    std::string text;
    std::optional<std::string> prefix;
    std::optional<std::string> suffix;
    std::optional<Cursor> cursor;
  };
  struct PerformAction {
    std::uint64_t node = 0;
    std::string action;
  };
  struct Wait {
    std::uint64_t ms = 0;
  };

  // Alternatives in the order of the plan kinds.
  using Variant = std::variant<Click, Move, MoveBy, MouseDown, MouseUp, Drag, Scroll, Type, Paste, Key,
                               KeyDown, KeyUp, SetValue, SelectText, PerformAction, Wait>;
  Variant body;
};

}  // namespace actions
