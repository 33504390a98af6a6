// Validated steps of a batch. Planning fills every default and checks every bound before anything
// is sent, so the input side can deliver a step without second-guessing it. Pure: no windows, no
// elements, no clock.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include <nlohmann/json.hpp>

#include "actions/keys.h"
#include "actions/schema.h"
#include "error.h"

namespace actions {

inline constexpr std::size_t MAX_BATCH = 500;
inline constexpr std::size_t MAX_VIA = 256;
inline constexpr std::uint64_t MAX_MS = 30000;
inline constexpr std::size_t MAX_TEXT = 5000;
inline constexpr double MAX_SCROLL = 1000;
inline constexpr std::uint32_t MAX_REPEAT = 1000;

struct Plan {
  struct Click {
    Spot at;
    Button button = Button::Left;
    std::int64_t count = 1;  // 1, 2 or 3
    std::uint64_t modifiers = 0;  // OR of the modifiers' event flags
    friend bool operator==(const Click&, const Click&) = default;
  };
  struct Move {
    Spot at;
    friend bool operator==(const Move&, const Move&) = default;
  };
  struct MoveBy {
    double dx = 0;
    double dy = 0;
    friend bool operator==(const MoveBy&, const MoveBy&) = default;
  };
  struct MouseDown {
    Button button = Button::Left;
    friend bool operator==(const MouseDown&, const MouseDown&) = default;
  };
  struct MouseUp {
    Button button = Button::Left;
    friend bool operator==(const MouseUp&, const MouseUp&) = default;
  };
  struct Drag {
    Spot from;
    Spot to;
    std::vector<Point> via;
    Button button = Button::Left;
    std::uint64_t ms = 150;
    friend bool operator==(const Drag&, const Drag&) = default;
  };
  struct Scroll {
    Spot at;
    Direction direction = Direction::Down;
    double amount = 3.0;
    friend bool operator==(const Scroll&, const Scroll&) = default;
  };
  struct Type {
    std::string text;  // CR LF folded to LF
    friend bool operator==(const Type&, const Type&) = default;
  };
  struct Paste {
    std::string text;
    friend bool operator==(const Paste&, const Paste&) = default;
  };
  struct Key {
    std::vector<actions::Key> keys;
    std::uint64_t hold = 30;
    std::uint32_t repeat = 1;
    std::uint64_t every = 40;
    friend bool operator==(const Key&, const Key&) = default;
  };
  struct KeyDown {
    std::vector<actions::Key> keys;
    friend bool operator==(const KeyDown&, const KeyDown&) = default;
  };
  struct KeyUp {
    std::vector<actions::Key> keys;
    friend bool operator==(const KeyUp&, const KeyUp&) = default;
  };
  struct SetValue {
    std::uint64_t node = 0;
    nlohmann::json value;  // a boolean, a number or a string
    bool submit = false;
    friend bool operator==(const SetValue&, const SetValue&) = default;
  };
  struct SelectText {
    std::uint64_t node = 0;
    std::string text;
    std::optional<std::string> prefix;
    std::optional<std::string> suffix;
    std::optional<Cursor> cursor;
    friend bool operator==(const SelectText&, const SelectText&) = default;
  };
  struct PerformAction {
    std::uint64_t node = 0;
    std::string action;
    friend bool operator==(const PerformAction&, const PerformAction&) = default;
  };
  struct Wait {
    std::uint64_t ms = 0;
    friend bool operator==(const Wait&, const Wait&) = default;
  };

  // Numbered 0 to 15 in the order of the alternatives below.
  enum class Kind : std::uint8_t {
    Click,
    Move,
    MoveBy,
    MouseDown,
    MouseUp,
    Drag,
    Scroll,
    Type,
    Paste,
    Key,
    KeyDown,
    KeyUp,
    SetValue,
    SelectText,
    PerformAction,
    Wait,
  };

  using Variant = std::variant<Click, Move, MoveBy, MouseDown, MouseUp, Drag, Scroll, Type, Paste, Key,
                               KeyDown, KeyUp, SetValue, SelectText, PerformAction, Wait>;
  Variant step;

  Kind kind() const { return static_cast<Kind>(step.index()); }
  // Click to Scroll.
  bool is_pointer() const { return step.index() <= 6; }
  // Everything that posts pointer or keyboard events, or pastes: Click to KeyUp.
  bool is_real_input() const { return step.index() <= 11; }
  // SetValue, SelectText, PerformAction.
  bool is_accessibility() const { return step.index() >= 12 && step.index() <= 14; }

  friend bool operator==(const Plan&, const Plan&) = default;
};

// "Click", "MoveBy", ... "Wait".
std::string_view kind_name(Plan::Kind kind);

// One line for trace output: `Click { at: Spot { x: 10.0, y: 20.0, node: None }, button: Left, ... }`.
std::string describe(const Plan& plan);

// The coordinate check: both values finite, else bad_target "{label} [x, y] is not two finite numbers".
Result<Spot> spot(std::string_view label, std::optional<std::uint64_t> node, double x, double y);

// The range check: value (or the default when absent) within minimum..=30000, else bad_target
// "{label} must be an integer from {minimum} to 30000: {value}".
Result<std::uint64_t> within(std::string_view label, std::optional<std::uint64_t> value, std::uint64_t minimum,
                             std::uint64_t fallback);

// One action to one step; errors carry no index.
Result<Plan> plan(Action action);

// The whole batch (after labels were taken out): one step per action, or the first refusal with the
// action's index. The values are read from copies; the list is left as it is.
Result<std::vector<Plan>> validate(const std::vector<nlohmann::json>& actions);

}  // namespace actions
