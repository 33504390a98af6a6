#include "actions/reader.h"

#include <array>
#include <utility>

#include <fmt/format.h>

#include "actions/fields.h"

namespace actions {
namespace {

using fields::Arrays;
using fields::Field;
using fields::Presence;
using fields::Read;
using fields::Setter;
using fields::Shape;
using nlohmann::json;

constexpr std::array<std::string_view, 3> BUTTONS{"left", "right", "middle"};
constexpr std::array<std::string_view, 4> MODIFIERS{"ctrl", "shift", "alt", "meta"};
constexpr std::array<std::string_view, 3> COUNTS{"single", "double", "triple"};
constexpr std::array<std::string_view, 4> DIRECTIONS{"up", "down", "left", "right"};
constexpr std::array<std::string_view, 2> CURSORS{"before", "after"};

constexpr std::array<std::string_view, 16> TYPES{
    "click", "move",     "move_by", "mouse_down", "mouse_up",    "drag",           "scroll", "type",
    "paste", "key",      "key_down", "key_up",    "set_value",   "select_text",    "perform_action", "wait",
};
constexpr std::array<std::string_view, 16> VARIANTS{
    "Click", "Move", "MoveBy", "MouseDown", "MouseUp",  "Drag",       "Scroll",        "Type",
    "Paste", "Key",  "KeyDown", "KeyUp",   "SetValue", "SelectText", "PerformAction", "Wait",
};

// A setter that reads the value with `reader` and stores it in `slot` (a plain or optional field).
template <typename Slot, typename Reader>
Setter into(Slot& slot, Reader reader) {
  return [&slot, reader](const json& v) -> std::optional<std::string> {
    auto r = reader(v);
    if (!r) return std::move(r.error());
    slot = std::move(*r);
    return std::nullopt;
  };
}

Read<double> number(const json& v) { return fields::number(v); }
Read<std::uint64_t> u64(const json& v) { return fields::u64(v, "u64"); }
Read<std::uint64_t> usize(const json& v) { return fields::u64(v, "usize"); }
Read<std::uint32_t> u32(const json& v) { return fields::u32(v); }
Read<std::string> string(const json& v) { return fields::string(v); }
Read<bool> boolean(const json& v) { return fields::boolean(v); }
Read<json> any(const json& v) { return v; }
Read<Button> button(const json& v) { return fields::word<Button>(v, BUTTONS); }
Read<Modifier> modifier(const json& v) { return fields::word<Modifier>(v, MODIFIERS); }
Read<ClickCount> click_count(const json& v) { return fields::word<ClickCount>(v, COUNTS); }
Read<Direction> direction(const json& v) { return fields::word<Direction>(v, DIRECTIONS); }
Read<Cursor> cursor(const json& v) { return fields::word<Cursor>(v, CURSORS); }
Read<std::vector<std::string>> strings(const json& v) { return fields::list<std::string>(v, string); }
Read<std::vector<Modifier>> modifiers(const json& v) { return fields::list<Modifier>(v, modifier); }

template <typename T>
Read<T> done(T value, std::optional<std::string> failure) {
  if (failure) return std::unexpected(std::move(*failure));
  return value;
}

Read<Point> point(const json& v, Arrays arrays) {
  Point p;
  std::array<Field, 2> fs{{
      {"x", Presence::Required, into(p.x, number)},
      {"y", Presence::Required, into(p.y, number)},
  }};
  auto failure = fields::record(v, Shape{"struct Point", "struct Point with 2 elements", arrays}, fs);
  return done(p, std::move(failure));
}

Read<Point> point_in_action(const json& v) { return point(v, Arrays::Action); }
Read<Point> point_in_params(const json& v) { return point(v, Arrays::Params); }
Read<std::vector<Point>> points(const json& v) { return fields::list<Point>(v, point_in_action); }

Read<Spot> spot_in_action(const json& v) {
  Spot s;
  std::array<Field, 3> fs{{
      {"x", Presence::Required, into(s.x, number)},
      {"y", Presence::Required, into(s.y, number)},
      {"node", Presence::Optional, into(s.node, usize)},
  }};
  auto failure = fields::record(v, Shape{"struct Spot", "struct Spot with 3 elements", Arrays::Action}, fs);
  return done(s, std::move(failure));
}

// Reads the fields of variant `index` from `rest` (an object still holding the tag, or the array
// after the type word).
Read<Action> read_fields(std::size_t index, const json& rest) {
  const Shape shape{"internally tagged enum Action", "", Arrays::Action};
  auto run = [&](auto& a, auto& fs) -> Read<Action> {
    Shape s = shape;
    s.length_name = fields::with_elements(fmt::format("struct variant Action::{}", VARIANTS[index]), fs.size());
    if (auto failure = fields::record(rest, s, fs, "type")) return std::unexpected(std::move(*failure));
    return Action{std::move(a)};
  };
  switch (index) {
    case 0: {
      Action::Click a;
      std::array<Field, 6> fs{{
          {"x", Presence::Required, into(a.x, number)},
          {"y", Presence::Required, into(a.y, number)},
          {"node", Presence::Optional, into(a.node, usize)},
          {"button", Presence::Optional, into(a.button, button)},
          {"count", Presence::Optional, into(a.count, click_count)},
          {"modifiers", Presence::Optional, into(a.modifiers, modifiers)},
      }};
      return run(a, fs);
    }
    case 1: {
      Action::Move a;
      std::array<Field, 3> fs{{
          {"x", Presence::Required, into(a.x, number)},
          {"y", Presence::Required, into(a.y, number)},
          {"node", Presence::Optional, into(a.node, usize)},
      }};
      return run(a, fs);
    }
    case 2: {
      Action::MoveBy a;
      std::array<Field, 2> fs{{
          {"dx", Presence::Required, into(a.dx, number)},
          {"dy", Presence::Required, into(a.dy, number)},
      }};
      return run(a, fs);
    }
    case 3: {
      Action::MouseDown a;
      std::array<Field, 1> fs{{{"button", Presence::Optional, into(a.button, button)}}};
      return run(a, fs);
    }
    case 4: {
      Action::MouseUp a;
      std::array<Field, 1> fs{{{"button", Presence::Optional, into(a.button, button)}}};
      return run(a, fs);
    }
    case 5: {
      Action::Drag a;
      std::array<Field, 5> fs{{
          {"from", Presence::Required, into(a.from, spot_in_action)},
          {"to", Presence::Required, into(a.to, spot_in_action)},
          {"via", Presence::Optional, into(a.via, points)},
          {"button", Presence::Optional, into(a.button, button)},
          {"ms", Presence::Optional, into(a.ms, u64)},
      }};
      return run(a, fs);
    }
    case 6: {
      Action::Scroll a;
      std::array<Field, 5> fs{{
          {"x", Presence::Required, into(a.x, number)},
          {"y", Presence::Required, into(a.y, number)},
          {"node", Presence::Optional, into(a.node, usize)},
          {"direction", Presence::Required, into(a.direction, direction)},
          {"amount", Presence::Optional, into(a.amount, number)},
      }};
      return run(a, fs);
    }
    case 7: {
      Action::Type a;
      std::array<Field, 1> fs{{{"text", Presence::Required, into(a.text, string)}}};
      return run(a, fs);
    }
    case 8: {
      Action::Paste a;
      std::array<Field, 1> fs{{{"text", Presence::Required, into(a.text, string)}}};
      return run(a, fs);
    }
    case 9: {
      Action::Key a;
      std::array<Field, 4> fs{{
          {"keys", Presence::Required, into(a.keys, strings)},
          {"hold", Presence::Optional, into(a.hold, u64)},
          {"repeat", Presence::Optional, into(a.repeat, u32)},
          {"every", Presence::Optional, into(a.every, u64)},
      }};
      return run(a, fs);
    }
    case 10: {
      Action::KeyDown a;
      std::array<Field, 1> fs{{{"keys", Presence::Required, into(a.keys, strings)}}};
      return run(a, fs);
    }
    case 11: {
      Action::KeyUp a;
      std::array<Field, 1> fs{{{"keys", Presence::Required, into(a.keys, strings)}}};
      return run(a, fs);
    }
    case 12: {
      Action::SetValue a;
      std::array<Field, 3> fs{{
          {"node", Presence::Required, into(a.node, usize)},
          {"value", Presence::Required, into(a.value, any)},
          {"submit", Presence::Default, into(a.submit, boolean)},
      }};
      return run(a, fs);
    }
    case 13: {
      Action::SelectText a;
      std::array<Field, 5> fs{{
          {"node", Presence::Required, into(a.node, usize)},
          {"text", Presence::Required, into(a.text, string)},
          {"prefix", Presence::Optional, into(a.prefix, string)},
          {"suffix", Presence::Optional, into(a.suffix, string)},
          {"cursor", Presence::Optional, into(a.cursor, cursor)},
      }};
      return run(a, fs);
    }
    case 14: {
      Action::PerformAction a;
      std::array<Field, 2> fs{{
          {"node", Presence::Required, into(a.node, usize)},
          {"action", Presence::Required, into(a.action, string)},
      }};
      return run(a, fs);
    }
    default: {
      Action::Wait a;
      std::array<Field, 1> fs{{{"ms", Presence::Required, into(a.ms, u64)}}};
      return run(a, fs);
    }
  }
}

Read<std::size_t> type_word(const json& tag) {
  if (!tag.is_string()) return std::unexpected(fields::invalid_type(tag, "variant identifier"));
  const auto& word = tag.get_ref<const std::string&>();
  for (std::size_t i = 0; i < TYPES.size(); ++i) {
    if (TYPES[i] == word) return i;
  }
  return std::unexpected(fmt::format("unknown variant `{}`, expected {}", word, fields::name_list(TYPES)));
}

Read<Action> read(const json& value) {
  if (value.is_object()) {
    auto tag = value.find("type");
    if (tag == value.end()) return std::unexpected(std::string("missing field `type`"));
    auto index = type_word(*tag);
    if (!index) return std::unexpected(std::move(index.error()));
    return read_fields(*index, value);
  }
  if (value.is_array()) {
    if (value.empty()) return std::unexpected(std::string("missing field `type`"));
    auto index = type_word(value[0]);
    if (!index) return std::unexpected(std::move(index.error()));
    json rest = json::array();
    for (std::size_t i = 1; i < value.size(); ++i) rest.push_back(value[i]);
    return read_fields(*index, rest);
  }
  return std::unexpected(fields::invalid_type(value, "internally tagged enum Action"));
}

Read<Handled> handled(const json& value) {
  Handled h;
  std::array<Field, 4> fs{{
      {"pid", Presence::Required, into(h.pid, fields::i32)},
      {"windowId", Presence::Required, into(h.window_id, u32)},
      {"keys", Presence::Default, into(h.keys, boolean)},
      {"pointer", Presence::Optional, into(h.pointer, point_in_params)},
  }};
  auto failure = fields::record(value, Shape{"struct Handled", "struct Handled with 4 elements", Arrays::Params}, fs);
  return done(h, std::move(failure));
}

}  // namespace

std::vector<std::optional<std::string>> take_labels(std::vector<json>& actions) {
  std::vector<std::optional<std::string>> labels;
  labels.reserve(actions.size());
  for (json& action : actions) {
    std::optional<std::string> label;
    if (action.is_object()) {
      auto it = action.find("label");
      if (it != action.end()) {
        if (it->is_string()) label = it->get<std::string>();
        action.erase(it);
      }
    }
    labels.push_back(std::move(label));
  }
  return labels;
}

Result<Action> read_action(const json& value) {
  auto r = read(value);
  if (!r) return fail(error::Code::BadParams, std::move(r.error()));
  return std::move(*r);
}

Result<Handled> read_handled(const json& value) {
  auto r = handled(value);
  if (!r) return fail(error::Code::BadParams, std::move(r.error()));
  return std::move(*r);
}

}  // namespace actions
