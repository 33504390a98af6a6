#include "actions/reader.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace {

using actions::Action;
using actions::Button;
using actions::read_action;
using nlohmann::json;

// Reads one action from JSON text; returns the failure message, or "" on success.
std::string failure(const char* text) {
  auto r = read_action(json::parse(text));
  if (r) return "";
  EXPECT_EQ(r.error().code, error::Code::BadParams);
  return r.error().context;
}

template <typename V>
V read_as(const char* text) {
  auto r = read_action(json::parse(text));
  EXPECT_TRUE(r) << text << ": " << (r ? "" : r.error().context);
  if (!r) return V{};
  const V* v = std::get_if<V>(&r->body);
  EXPECT_TRUE(v) << text << " read as variant " << r->body.index();
  return v ? *v : V{};
}

TEST(ReadAction, Refusals) {
  struct Case {
    const char* json;
    const char* message;
  };
  const Case cases[] = {
      {R"({"x": 1})", "missing field `type`"},
      {R"([])", "missing field `type`"},
      {R"(5)", "invalid type: integer `5`, expected internally tagged enum Action"},
      {R"("click")", "invalid type: string \"click\", expected internally tagged enum Action"},
      {R"(null)", "invalid type: null, expected internally tagged enum Action"},
      {R"({"type": 3})", "invalid type: integer `3`, expected variant identifier"},
      {R"([true])", "invalid type: boolean `true`, expected variant identifier"},
      {R"({"type": "tap"})",
       "unknown variant `tap`, expected one of `click`, `move`, `move_by`, `mouse_down`, `mouse_up`, `drag`, "
       "`scroll`, `type`, `paste`, `key`, `key_down`, `key_up`, `set_value`, `select_text`, `perform_action`, "
       "`wait`"},
      {R"({"type": "Click", "x": 1, "y": 1})",
       "unknown variant `Click`, expected one of `click`, `move`, `move_by`, `mouse_down`, `mouse_up`, `drag`, "
       "`scroll`, `type`, `paste`, `key`, `key_down`, `key_up`, `set_value`, `select_text`, `perform_action`, "
       "`wait`"},
      {R"({"type": "click", "node": 3})", "missing field `x`"},
      {R"({"type": "click", "x": 1})", "missing field `y`"},
      {R"({"type": "click", "x": 1, "y": 2, "z": 3})",
       "unknown field `z`, expected one of `x`, `y`, `node`, `button`, `count`, `modifiers`"},
      {R"({"type": "move_by", "dx": 1, "z": 3})", "unknown field `z`, expected `dx` or `dy`"},
      {R"({"type": "wait", "z": 3})", "unknown field `z`, expected `ms`"},
      // Keys are read in ascending order, so `x` is looked at before `y`.
      {R"({"type": "click", "y": true, "x": null})", "invalid type: null, expected f64"},
      {R"({"type": "click", "x": "1", "y": 2})", "invalid type: string \"1\", expected f64"},
      {R"({"type": "click", "x": 1, "y": 2, "button": "Left"})",
       "unknown variant `Left`, expected one of `left`, `right`, `middle`"},
      {R"({"type": "click", "x": 1, "y": 2, "button": {}})", "invalid value: map, expected map with a single key"},
      {R"({"type": "click", "x": 1, "y": 2, "button": {"left": null, "right": null}})",
       "invalid value: map, expected map with a single key"},
      {R"({"type": "click", "x": 1, "y": 2, "button": {"left": 1}})", "invalid type: integer `1`, expected unit"},
      {R"({"type": "click", "x": 1, "y": 2, "button": {"up": null}})",
       "unknown variant `up`, expected one of `left`, `right`, `middle`"},
      {R"({"type": "click", "x": 1, "y": 2, "button": 0})", "invalid type: integer `0`, expected string or map"},
      {R"({"type": "click", "x": 1, "y": 2, "count": "quadruple"})",
       "unknown variant `quadruple`, expected one of `single`, `double`, `triple`"},
      {R"({"type": "click", "x": 1, "y": 2, "modifiers": "meta"})",
       "invalid type: string \"meta\", expected a sequence"},
      {R"({"type": "click", "x": 1, "y": 2, "modifiers": ["meta", "cmd"]})",
       "unknown variant `cmd`, expected one of `ctrl`, `shift`, `alt`, `meta`"},
      {R"({"type": "click", "x": 1, "y": 2, "node": 2.0})", "invalid type: floating point `2.0`, expected usize"},
      {R"({"type": "click", "x": 1, "y": 2, "node": -1})", "invalid value: integer `-1`, expected usize"},
      {R"({"type": "click", "x": 1, "y": 2, "node": 1e3})",
       "invalid type: floating point `1000.0`, expected usize"},
      {R"({"type": "select_text", "node": 1, "text": "a", "cursor": "middle"})",
       "unknown variant `middle`, expected `before` or `after`"},
      {R"({"type": "scroll", "x": 1, "y": 2})", "missing field `direction`"},
      {R"({"type": "scroll", "x": 1, "y": 2, "direction": "sideways"})",
       "unknown variant `sideways`, expected one of `up`, `down`, `left`, `right`"},
      {R"({"type": "key", "keys": ["cmd", "c"], "repeat": 4294967296})",
       "invalid value: integer `4294967296`, expected u32"},
      {R"({"type": "key", "keys": "cmd"})", "invalid type: string \"cmd\", expected a sequence"},
      {R"({"type": "key", "keys": ["cmd", 1]})", "invalid type: integer `1`, expected a string"},
      {R"({"type": "key", "keys": ["a"], "hold": 2.5})", "invalid type: floating point `2.5`, expected u64"},
      {R"({"type": "wait", "ms": 5.0})", "invalid type: floating point `5.0`, expected u64"},
      {R"({"type": "wait", "ms": -3})", "invalid value: integer `-3`, expected u64"},
      {R"({"type": "wait", "ms": 18446744073709551616})",
       "invalid type: floating point `1.8446744073709552e19`, expected u64"},
      {R"({"type": "wait", "ms": null})", "invalid type: null, expected u64"},
      {R"({"type": "type", "text": null})", "invalid type: null, expected a string"},
      {R"({"type": "type", "text": "a\"b\n"})", ""},
      {R"({"type": "type", "text": ["a\"b\n"]})", "invalid type: sequence, expected a string"},
      {R"({"type": "paste", "text": {}})", "invalid type: map, expected a string"},
      {R"({"type": "set_value", "node": 2, "value": null, "submit": null})", "invalid type: null, expected a boolean"},
      {R"({"type": "set_value", "node": 2})", "missing field `value`"},
      {R"({"type": "perform_action", "node": 2})", "missing field `action`"},
      {R"({"type": "drag", "from": {"x": 1, "y": 2}})", "missing field `to`"},
      {R"({"type": "drag", "from": null, "to": {"x": 1, "y": 2}})", "invalid type: null, expected struct Spot"},
      {R"({"type": "drag", "from": {"x": 1}, "to": {"x": 1, "y": 2}})", "missing field `y`"},
      {R"({"type": "drag", "from": {"x": 1, "y": 2, "z": 0}, "to": {"x": 1, "y": 2}})",
       "unknown field `z`, expected one of `x`, `y`, `node`"},
      {R"({"type": "drag", "from": [1, 2], "to": [1, 2, null]})",
       "invalid length 2, expected struct Spot with 3 elements"},
      {R"({"type": "drag", "from": [1, 2, null, 4], "to": [1, 2, null]})",
       "invalid length 4, expected 3 elements in sequence"},
      {R"({"type": "drag", "from": [1, 2, null], "to": [1, 2, null], "via": [{"x": 1, "y": 2, "node": 1}]})",
       "unknown field `node`, expected `x` or `y`"},
      {R"({"type": "drag", "from": [1, 2, null], "to": [1, 2, null], "via": [[1, 2, 3]]})",
       "invalid length 3, expected 2 elements in sequence"},
      {R"({"type": "drag", "from": [1, 2, null], "to": [1, 2, null], "via": [[1]]})",
       "invalid length 1, expected struct Point with 2 elements"},
      {R"({"type": "drag", "from": [1, 2, null], "to": [1, 2, null], "via": ["a"]})",
       "invalid type: string \"a\", expected struct Point"},
      // Array forms: every field is an element, optional ones given as null.
      {R"(["mouse_down"])", "invalid length 0, expected struct variant Action::MouseDown with 1 element"},
      {R"(["mouse_down", null, null])", "invalid length 2, expected 1 element in sequence"},
      {R"(["click", 10, 20])", "invalid length 2, expected struct variant Action::Click with 6 elements"},
      {R"(["click", 10, 20, null, null, null, null, null])", "invalid length 7, expected 6 elements in sequence"},
      {R"(["set_value", 1])", "invalid length 1, expected struct variant Action::SetValue with 3 elements"},
      {R"(["set_value", 1, "a", false, 0])", "invalid length 4, expected 3 elements in sequence"},
      {R"(["wait", "x"])", "invalid type: string \"x\", expected u64"},
      // A failing element is reported before the length.
      {R"(["move", "a"])", "invalid type: string \"a\", expected f64"},
  };
  for (const auto& c : cases) EXPECT_EQ(failure(c.json), c.message) << c.json;
}

TEST(ReadAction, FieldsAndForms) {
  auto click = read_as<Action::Click>(R"({"type": "click", "x": 2, "y": 3.5, "button": {"right": null},
      "count": {"double": {}}, "modifiers": ["meta", "shift", "meta"], "node": null})");
  EXPECT_EQ(click.x, 2.0);
  EXPECT_EQ(click.y, 3.5);
  EXPECT_FALSE(click.node);
  EXPECT_EQ(click.button, Button::Right);
  EXPECT_EQ(click.count, actions::ClickCount::Double);
  EXPECT_EQ(click.modifiers, (std::vector<actions::Modifier>{actions::Modifier::Meta, actions::Modifier::Shift,
                                                              actions::Modifier::Meta}));

  auto bare = read_as<Action::Click>(R"(["click", 10, 20, 7, "left", null, null])");
  EXPECT_EQ(bare.x, 10.0);
  EXPECT_EQ(bare.node, 7u);
  EXPECT_EQ(bare.button, Button::Left);
  EXPECT_FALSE(bare.count);
  EXPECT_FALSE(bare.modifiers);

  EXPECT_EQ(read_as<Action::Wait>(R"(["wait", 500])").ms, 500u);
  EXPECT_FALSE(read_as<Action::MouseDown>(R"(["mouse_down", null])").button);

  auto set = read_as<Action::SetValue>(R"({"type": "set_value", "node": 2, "value": null})");
  EXPECT_EQ(set.node, 2u);
  EXPECT_TRUE(set.value.is_null());
  EXPECT_FALSE(set.submit);
  auto set_array = read_as<Action::SetValue>(R"(["set_value", 2, [1], true])");
  EXPECT_EQ(set_array.value, json::array({1}));
  EXPECT_TRUE(set_array.submit);

  auto drag = read_as<Action::Drag>(R"({"to": [5, 6, 1], "type": "drag", "from": {"x": 1, "y": 2},
      "via": [[3, 4], {"x": 4.5, "y": 5}], "ms": 0})");
  EXPECT_EQ(drag.from, (actions::Spot{1, 2, std::nullopt}));
  EXPECT_EQ(drag.to, (actions::Spot{5, 6, 1}));
  EXPECT_EQ(drag.via, (std::vector<actions::Point>{{3, 4}, {4.5, 5}}));
  EXPECT_EQ(drag.ms, 0u);

  auto key = read_as<Action::Key>(R"({"type": "key", "keys": ["cmd", "c"], "repeat": 4294967295, "hold": 0})");
  EXPECT_EQ(key.keys, (std::vector<std::string>{"cmd", "c"}));
  EXPECT_EQ(key.repeat, 4294967295u);
  EXPECT_EQ(key.hold, 0u);
  EXPECT_FALSE(key.every);

  auto select = read_as<Action::SelectText>(
      R"({"type": "select_text", "node": 1, "text": "t", "prefix": "", "suffix": null, "cursor": "after"})");
  EXPECT_EQ(select.prefix, "");
  EXPECT_FALSE(select.suffix);
  EXPECT_EQ(select.cursor, actions::Cursor::After);

  auto scroll = read_as<Action::Scroll>(R"(["scroll", 1, 2, null, "left", null])");
  EXPECT_EQ(scroll.direction, actions::Direction::Left);
  EXPECT_FALSE(scroll.amount);
}

TEST(TakeLabels, RemovesLabelsAndKeepsStringsOnly) {
  std::vector<json> batch = {
      json::parse(R"({"type": "wait", "ms": 500, "label": "pause"})"),
      json::parse(R"({"type": "wait", "ms": 500, "label": 7})"),
      json::parse(R"({"type": "wait", "ms": 500, "label": null})"),
      json::parse(R"({"type": "wait", "ms": 500, "label": ""})"),
      json::parse(R"(["wait", 500])"),
      json::parse(R"({"type": "wait", "ms": 500})"),
      json::parse(R"("label")"),
  };
  auto labels = actions::take_labels(batch);
  EXPECT_EQ(labels, (std::vector<std::optional<std::string>>{"pause", std::nullopt, std::nullopt, "", std::nullopt,
                                                              std::nullopt, std::nullopt}));
  for (std::size_t i = 0; i < 6; ++i) {
    ASSERT_TRUE(read_action(batch[i])) << i;
    EXPECT_EQ(std::get<Action::Wait>(read_action(batch[i])->body).ms, 500u);
  }
  EXPECT_EQ(batch[6], "label");
  // Unremoved, a label is an unknown field.
  EXPECT_EQ(failure(R"({"type": "wait", "ms": 5, "label": "x"})"), "unknown field `label`, expected `ms`");
}

TEST(Handled, ReadAndWrite) {
  auto plain = actions::read_handled(json::parse(R"({"pid": 12, "windowId": 34, "keys": false})"));
  ASSERT_TRUE(plain);
  EXPECT_EQ(*plain, (actions::Handled{12, 34, false, std::nullopt}));
  EXPECT_EQ(actions::to_json(*plain).dump(), R"({"pid":12,"windowId":34})");

  auto full = actions::read_handled(json::parse(R"([12, 34, true, [1.5, 2]])"));
  ASSERT_TRUE(full);
  EXPECT_EQ(*full, (actions::Handled{12, 34, true, actions::Point{1.5, 2}}));
  EXPECT_EQ(actions::to_json(*full).dump(), R"({"keys":true,"pid":12,"pointer":{"x":1.5,"y":2.0},"windowId":34})");
  EXPECT_EQ(actions::read_handled(actions::to_json(*full)).value(), *full);
  const json converted = *full;
  EXPECT_EQ(converted, actions::to_json(*full));

  EXPECT_TRUE(actions::read_handled(json::parse(R"([12, 34])")));
  struct Case {
    const char* json;
    const char* message;
  };
  const Case cases[] = {
      {R"({"pid": 12, "windowId": 34, "keys": null})", "invalid type: null, expected a boolean"},
      {R"({"pid": 12})", "missing field `windowId`"},
      {R"({"windowId": 1})", "missing field `pid`"},
      {R"({"pid": 2147483648, "windowId": 1})", "invalid value: integer `2147483648`, expected i32"},
      {R"({"pid": -2147483649, "windowId": 1})", "invalid value: integer `-2147483649`, expected i32"},
      {R"({"pid": 1, "windowId": 4294967296})", "invalid value: integer `4294967296`, expected u32"},
      {R"({"pid": 1, "windowId": -1})", "invalid value: integer `-1`, expected u32"},
      {R"({"pid": 1, "windowId": 2, "extra": 0})",
       "unknown field `extra`, expected one of `pid`, `windowId`, `keys`, `pointer`"},
      {R"({"pid": 1, "windowId": 2, "pointer": {"x": 1}})", "missing field `y`"},
      {R"({"pid": 1, "windowId": 2, "pointer": [1, 2, 3]})", "invalid length 3, expected fewer elements in array"},
      {R"([1])", "invalid length 1, expected struct Handled with 4 elements"},
      {R"([1, 2, false, null, 5])", "invalid length 5, expected fewer elements in array"},
      {R"("x")", "invalid type: string \"x\", expected struct Handled"},
  };
  for (const auto& c : cases) {
    auto r = actions::read_handled(json::parse(c.json));
    ASSERT_FALSE(r) << c.json;
    EXPECT_EQ(r.error().context, c.message) << c.json;
  }
  EXPECT_EQ(actions::read_handled(json::parse(R"({"pid": -5, "windowId": 2, "pointer": null})")).value(),
            (actions::Handled{-5, 2, false, std::nullopt}));
}

}  // namespace
