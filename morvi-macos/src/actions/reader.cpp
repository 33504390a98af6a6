#include "actions/reader.h"

#include <array>
#include <utility>

#include <fmt/format.h>

#include "params/params.h"

namespace actions {
namespace {

using nlohmann::json;
using params::Read;

constexpr std::array<std::string_view, 16> TYPES{
    "click", "move", "move_by", "mouse_down", "mouse_up", "drag",      "scroll",      "type",
    "paste", "key",  "key_down", "key_up",    "set_value", "select_text", "perform_action", "wait",
};
constexpr std::array<std::string_view, 16> VARIANTS{
    "Click", "Move", "MoveBy", "MouseDown", "MouseUp",  "Drag",       "Scroll",        "Type",
    "Paste", "Key",  "KeyDown", "KeyUp",   "SetValue", "SelectText", "PerformAction", "Wait",
};

// Words also come as {"word": {}}.
params::Words words(std::initializer_list<std::string_view> list) { return params::Words{list, true, false}; }

Read<Button> button(const json& v) {
  static const params::Words w = words({"left", "right", "middle"});
  return params::word_as<Button>(v, w);
}
Read<Modifier> modifier(const json& v) {
  static const params::Words w = words({"ctrl", "shift", "alt", "meta"});
  return params::word_as<Modifier>(v, w);
}
Read<ClickCount> click_count(const json& v) {
  static const params::Words w = words({"single", "double", "triple"});
  return params::word_as<ClickCount>(v, w);
}
Read<Direction> direction(const json& v) {
  static const params::Words w = words({"up", "down", "left", "right"});
  return params::word_as<Direction>(v, w);
}
Read<Cursor> cursor(const json& v) {
  static const params::Words w = words({"before", "after"});
  return params::word_as<Cursor>(v, w);
}

Read<std::uint64_t> node(const json& v) {
  auto n = params::usize(v);
  if (!n) return params::refuse(std::move(n.error()));
  return static_cast<std::uint64_t>(*n);
}

// Points inside an action refuse an over-long array as "{} elements in sequence"; the pointer of the
// handed-back record as "fewer elements in array".
const params::Record<Point>& point_shape(params::Surplus surplus) {
  static const params::Record<Point> in_action{
      .name = "Point",
      .fields = {params::required("x", &Point::x, params::f64), params::required("y", &Point::y, params::f64)},
      .surplus = params::Surplus::InSequence};
  static const params::Record<Point> in_params{
      .name = "Point",
      .fields = {params::required("x", &Point::x, params::f64), params::required("y", &Point::y, params::f64)},
      .surplus = params::Surplus::FewerInArray};
  return surplus == params::Surplus::InSequence ? in_action : in_params;
}

Read<Point> point_in_action(const json& v) { return params::read(v, point_shape(params::Surplus::InSequence)); }
Read<Point> point_in_params(const json& v) { return params::read(v, point_shape(params::Surplus::FewerInArray)); }

Read<Spot> spot_in_action(const json& v) {
  static const params::Record<Spot> shape{
      .name = "Spot",
      .fields = {params::required("x", &Spot::x, params::f64), params::required("y", &Spot::y, params::f64),
                 params::optional("node", &Spot::node, node)},
      .surplus = params::Surplus::InSequence};
  return params::read(v, shape);
}

// The fields of one variant, read from what is left after the tag.
template <typename A>
params::Record<A> variant(std::size_t index, std::vector<params::Field<A>> fields) {
  const std::size_t count = fields.size();
  return params::Record<A>{
      .name = std::string(VARIANTS[index]),
      .fields = std::move(fields),
      .surplus = params::Surplus::InSequence,
      .expecting = "internally tagged enum Action",
      .array_expecting =
          params::record_length_expectation(fmt::format("struct variant Action::{}", VARIANTS[index]), count)};
}

template <typename A>
Read<Action> fields_of(const json& rest, const params::Record<A>& shape) {
  auto got = params::read(rest, shape);
  if (!got) return params::refuse(std::move(got.error()));
  return Action{std::move(*got)};
}

Read<Action> read_variant(std::size_t index, const json& rest) {
  using params::defaulted;
  using params::optional;
  using params::required;
  switch (index) {
    case 0: {
      using A = Action::Click;
      static const auto shape = variant<A>(
          index, {required("x", &A::x, params::f64), required("y", &A::y, params::f64), optional("node", &A::node, node),
                  optional("button", &A::button, button), optional("count", &A::count, click_count),
                  optional("modifiers", &A::modifiers, params::list(modifier))});
      return fields_of(rest, shape);
    }
    case 1: {
      using A = Action::Move;
      static const auto shape = variant<A>(
          index, {required("x", &A::x, params::f64), required("y", &A::y, params::f64), optional("node", &A::node, node)});
      return fields_of(rest, shape);
    }
    case 2: {
      using A = Action::MoveBy;
      static const auto shape =
          variant<A>(index, {required("dx", &A::dx, params::f64), required("dy", &A::dy, params::f64)});
      return fields_of(rest, shape);
    }
    case 3: {
      using A = Action::MouseDown;
      static const auto shape = variant<A>(index, {optional("button", &A::button, button)});
      return fields_of(rest, shape);
    }
    case 4: {
      using A = Action::MouseUp;
      static const auto shape = variant<A>(index, {optional("button", &A::button, button)});
      return fields_of(rest, shape);
    }
    case 5: {
      using A = Action::Drag;
      static const auto shape = variant<A>(
          index, {required("from", &A::from, spot_in_action), required("to", &A::to, spot_in_action),
                  optional("via", &A::via, params::list(point_in_action)), optional("button", &A::button, button),
                  optional("ms", &A::ms, params::u64)});
      return fields_of(rest, shape);
    }
    case 6: {
      using A = Action::Scroll;
      static const auto shape = variant<A>(
          index, {required("x", &A::x, params::f64), required("y", &A::y, params::f64), optional("node", &A::node, node),
                  required("direction", &A::direction, direction), optional("amount", &A::amount, params::f64)});
      return fields_of(rest, shape);
    }
    case 7: {
      using A = Action::Type;
      static const auto shape = variant<A>(index, {required("text", &A::text, params::string)});
      return fields_of(rest, shape);
    }
    case 8: {
      using A = Action::Paste;
      static const auto shape = variant<A>(index, {required("text", &A::text, params::string)});
      return fields_of(rest, shape);
    }
    case 9: {
      using A = Action::Key;
      static const auto shape = variant<A>(
          index, {required("keys", &A::keys, params::list(params::string)), optional("hold", &A::hold, params::u64),
                  optional("repeat", &A::repeat, params::u32), optional("every", &A::every, params::u64)});
      return fields_of(rest, shape);
    }
    case 10: {
      using A = Action::KeyDown;
      static const auto shape = variant<A>(index, {required("keys", &A::keys, params::list(params::string))});
      return fields_of(rest, shape);
    }
    case 11: {
      using A = Action::KeyUp;
      static const auto shape = variant<A>(index, {required("keys", &A::keys, params::list(params::string))});
      return fields_of(rest, shape);
    }
    case 12: {
      using A = Action::SetValue;
      static const auto shape = variant<A>(index, {required("node", &A::node, node), required("value", &A::value, params::any),
                                                   defaulted("submit", &A::submit, params::boolean)});
      return fields_of(rest, shape);
    }
    case 13: {
      using A = Action::SelectText;
      static const auto shape = variant<A>(
          index, {required("node", &A::node, node), required("text", &A::text, params::string),
                  optional("prefix", &A::prefix, params::string), optional("suffix", &A::suffix, params::string),
                  optional("cursor", &A::cursor, cursor)});
      return fields_of(rest, shape);
    }
    case 14: {
      using A = Action::PerformAction;
      static const auto shape =
          variant<A>(index, {required("node", &A::node, node), required("action", &A::action, params::string)});
      return fields_of(rest, shape);
    }
    default: {
      using A = Action::Wait;
      static const auto shape = variant<A>(index, {required("ms", &A::ms, params::u64)});
      return fields_of(rest, shape);
    }
  }
}

}  // namespace

Read<Action> read_action_text(const json& value) {
  const params::Dialect dialect("null");
  auto tagged = params::tagged(value, "type", "internally tagged enum Action", TYPES);
  if (!tagged) return params::refuse(std::move(tagged.error()));
  return read_variant(tagged->variant, tagged->rest);
}

Read<Handled> read_handled_text(const json& value) {
  const params::Dialect dialect("null");
  // `keys` and `pointer` may be left off the end of the array form.
  static const params::Record<Handled> shape{
      "Handled",
      {params::required("pid", &Handled::pid, params::i32), params::required("windowId", &Handled::window_id, params::u32),
       params::defaulted("keys", &Handled::keys, params::boolean),
       params::defaulted("pointer", &Handled::pointer, params::nullable(point_in_params))}};
  return params::read(value, shape);
}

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
  auto r = read_action_text(value);
  if (!r) return fail(error::Code::BadParams, std::move(r.error()));
  return std::move(*r);
}

Result<Handled> read_handled(const json& value) {
  auto r = read_handled_text(value);
  if (!r) return fail(error::Code::BadParams, std::move(r.error()));
  return std::move(*r);
}

}  // namespace actions
