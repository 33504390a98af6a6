#include "actions/plan.h"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <string>
#include <vector>

namespace {

using actions::Plan;
using error::Code;
using nlohmann::json;

std::vector<json> batch(const char* text) {
  std::vector<json> out;
  for (const auto& v : json::parse(text)) out.push_back(v);
  return out;
}

std::vector<std::string> described(const std::vector<Plan>& plans) {
  std::vector<std::string> out;
  for (const auto& p : plans) out.push_back(actions::describe(p));
  return out;
}

TEST(Validate, ValidBatchesAndTheirPlans) {
  struct Case {
    const char* batch;
    std::vector<std::string> plans;
  };
  const Case cases[] = {
      {R"([{"type": "click", "x": 10, "y": 20}])",
       {"Click { at: Spot { x: 10.0, y: 20.0, node: None }, button: Left, count: 1, modifiers: 0 }"}},
      {R"([{"type": "click", "x": -1.5, "y": 0, "node": 4, "button": "right", "count": "triple",
            "modifiers": ["meta", "shift", "meta"]}])",
       {"Click { at: Spot { x: -1.5, y: 0.0, node: Some(4) }, button: Right, count: 3, modifiers: 1179658 }"}},
      {R"([{"type": "click", "x": 1, "y": 1, "count": "double", "modifiers": ["ctrl", "alt"]}])",
       {"Click { at: Spot { x: 1.0, y: 1.0, node: None }, button: Left, count: 2, modifiers: 786465 }"}},
      {R"([{"type": "move", "x": 3, "y": 4, "node": 9}, {"type": "move_by", "dx": -2, "dy": 0.25}])",
       {"Move { at: Spot { x: 3.0, y: 4.0, node: Some(9) } }", "MoveBy { dx: -2.0, dy: 0.25 }"}},
      {R"([{"type": "mouse_down"}, {"type": "mouse_up", "button": "middle"}])",
       {"MouseDown { button: Left }", "MouseUp { button: Middle }"}},
      {R"([{"type": "drag", "from": {"x": 1, "y": 2}, "to": {"x": 3, "y": 4, "node": 5}}])",
       {"Drag { from: Spot { x: 1.0, y: 2.0, node: None }, to: Spot { x: 3.0, y: 4.0, node: Some(5) }, via: [], "
        "button: Left, ms: 150 }"}},
      {R"([{"type": "drag", "from": [1, 2, null], "to": [3, 4, null], "via": [[5, 6]], "button": "right",
            "ms": 30000}])",
       {"Drag { from: Spot { x: 1.0, y: 2.0, node: None }, to: Spot { x: 3.0, y: 4.0, node: None }, via: [Point { "
        "x: 5.0, y: 6.0 }], button: Right, ms: 30000 }"}},
      {R"([{"type": "scroll", "x": 1, "y": 2, "direction": "up"},
           {"type": "scroll", "x": 1, "y": 2, "direction": "right", "amount": 1000}])",
       {"Scroll { at: Spot { x: 1.0, y: 2.0, node: None }, direction: Up, amount: 3.0 }",
        "Scroll { at: Spot { x: 1.0, y: 2.0, node: None }, direction: Right, amount: 1000.0 }"}},
      {R"([{"type": "type", "text": "a\r\nb\tc\n\"q\"\\"}, {"type": "paste", "text": "x\ry\u0001"}])",
       {R"(Type { text: "a\nb\tc\n\"q\"\\" })", R"(Paste { text: "x\ry\u{1}" })"}},
      {R"([{"type": "key", "keys": ["cmd", "c"]}, {"type": "key", "keys": ["?"], "hold": 0, "repeat": 1000,
            "every": 30000}])",
       {"Key { keys: [Key { keycode: 55, modifier_flag: 1048584 }, Key { keycode: 8, modifier_flag: 0 }], hold: "
        "30, repeat: 1, every: 40 }",
        "Key { keys: [Key { keycode: 56, modifier_flag: 131074 }, Key { keycode: 44, modifier_flag: 0 }], hold: 0, "
        "repeat: 1000, every: 30000 }"}},
      {R"([{"type": "key_down", "keys": ["shift"]}, {"type": "key_up", "keys": ["shift", "shift"]}])",
       {"KeyDown { keys: [Key { keycode: 56, modifier_flag: 131074 }] }",
        "KeyUp { keys: [Key { keycode: 56, modifier_flag: 131074 }, Key { keycode: 56, modifier_flag: 131074 }] }"}},
      // Accessibility steps before real input, waits anywhere.
      {R"([{"type": "set_value", "node": 4, "value": "a"}, {"type": "wait", "ms": 1},
           {"type": "select_text", "node": 2, "text": "t", "prefix": "", "cursor": "before"},
           {"type": "perform_action", "node": 3, "action": "AXPress"}, {"type": "click", "x": 1, "y": 1},
           {"type": "wait", "ms": 30000}])",
       {R"(SetValue { node: 4, value: "a", submit: false })", "Wait { ms: 1 }",
        R"(SelectText { node: 2, text: "t", prefix: Some(""), suffix: None, cursor: Some(Before) })",
        R"(PerformAction { node: 3, action: "AXPress" })",
        "Click { at: Spot { x: 1.0, y: 1.0, node: None }, button: Left, count: 1, modifiers: 0 }",
        "Wait { ms: 30000 }"}},
      {R"([["set_value", 1, true, true], ["set_value", 1, 3], ["set_value", 1, 2.5]])",
       {"SetValue { node: 1, value: true, submit: true }", "SetValue { node: 1, value: 3, submit: false }",
        "SetValue { node: 1, value: 2.5, submit: false }"}},
  };
  for (const auto& c : cases) {
    auto plans = actions::validate(batch(c.batch));
    ASSERT_TRUE(plans) << c.batch << "\n" << plans.error().context;
    EXPECT_EQ(described(*plans), c.plans) << c.batch;
  }
}

TEST(Validate, RefusedBatches) {
  struct Case {
    std::string batch;
    Code code;
    std::optional<std::size_t> index;
    std::string message;
  };
  const std::string click = R"({"type": "click", "x": 1, "y": 1})";
  const std::string tail = "follows real input in the same batch and cannot be ordered after it; await the batch up "
                           "to here, then";
  const std::vector<Case> cases = {
      {"[]", Code::BadParams, std::nullopt, "Batch carries 0 actions; the bound is 1 to 500"},
      {R"([{"type": "wait", "ms": 0}])", Code::BadTarget, 0, "Action 0: wait ms must be an integer from 1 to 30000: 0"},
      {R"([{"type": "wait", "ms": 30001}])", Code::BadTarget, 0,
       "Action 0: wait ms must be an integer from 1 to 30000: 30001"},
      {R"([{"type": "drag", "from": {"x": 1, "y": 2}, "to": {"x": 3, "y": 4}, "ms": 0}])", Code::BadTarget, 0,
       "Action 0: drag ms must be an integer from 1 to 30000: 0"},
      {"[" + click + R"(, {"type": "drag", "from": {"x": 1, "y": 2}, "to": {"x": 3, "y": 4}, "ms": 30001}])",
       Code::BadTarget, 1, "Action 1: drag ms must be an integer from 1 to 30000: 30001"},
      // The key's repeat is checked before its chord.
      {R"([{"type": "key", "keys": ["nope"], "repeat": 0}])", Code::BadTarget, 0,
       "Action 0: repeat must be an integer from 1 to 1000: 0"},
      {R"([{"type": "key", "keys": ["a"], "repeat": 1001}])", Code::BadTarget, 0,
       "Action 0: repeat must be an integer from 1 to 1000: 1001"},
      {R"([{"type": "key", "keys": ["nope"], "hold": 40000}])", Code::BadChord, 0, "Action 0: Unknown key name: nope"},
      {R"([{"type": "key", "keys": ["a"], "hold": 30001}])", Code::BadTarget, 0,
       "Action 0: hold must be an integer from 0 to 30000: 30001"},
      {R"([{"type": "key", "keys": ["a"], "every": 30001}])", Code::BadTarget, 0,
       "Action 0: every must be an integer from 0 to 30000: 30001"},
      {R"([{"type": "key", "keys": []}])", Code::BadChord, 0, "Action 0: Key chord is empty"},
      {R"([{"type": "key_down", "keys": ["a", "b"]}])", Code::BadChord, 0,
       "Action 0: A chord is modifiers plus at most one other key"},
      {R"([{"type": "key_up", "keys": ["Insert"]}])", Code::Unsupported, 0,
       "Action 0: key Insert has no macOS equivalent"},
      {R"([{"type": "scroll", "x": 1, "y": 1, "direction": "up", "amount": 0}])", Code::BadTarget, 0,
       "Action 0: scroll amount must be a positive number up to 1000: 0"},
      {R"([{"type": "scroll", "x": 1, "y": 1, "direction": "up", "amount": -2}])", Code::BadTarget, 0,
       "Action 0: scroll amount must be a positive number up to 1000: -2"},
      {R"([{"type": "scroll", "x": 1, "y": 1, "direction": "up", "amount": 1000.5}])", Code::BadTarget, 0,
       "Action 0: scroll amount must be a positive number up to 1000: 1000.5"},
      {R"([{"type": "type", "text": "a\rb"}])", Code::Unsupported, 0,
       "Action 0: character U+000D is a control character; only newline and tab are typed"},
      {R"([{"type": "type", "text": "ab\u007f"}])", Code::Unsupported, 0,
       "Action 0: character U+007F is a control character; only newline and tab are typed"},
      {R"([{"type": "type", "text": "\u0085"}])", Code::Unsupported, 0,
       "Action 0: character U+0085 is a control character; only newline and tab are typed"},
      {R"([{"type": "type", "text": "\u001b[A"}])", Code::Unsupported, 0,
       "Action 0: character U+001B is a control character; only newline and tab are typed"},
      {R"([{"type": "set_value", "node": 1, "value": null}])", Code::BadTarget, 0,
       "Action 0: setValue value must be a string, number, or boolean"},
      {R"([{"type": "set_value", "node": 1, "value": [1]}])", Code::BadTarget, 0,
       "Action 0: setValue value must be a string, number, or boolean"},
      {R"([{"type": "set_value", "node": 1, "value": {}}])", Code::BadTarget, 0,
       "Action 0: setValue value must be a string, number, or boolean"},
      {R"([{"type": "select_text", "node": 1, "text": ""}])", Code::BadTarget, 0,
       "Action 0: selectText text is empty"},
      {R"([{"type": "perform_action", "node": 1, "action": ""}])", Code::BadTarget, 0,
       "Action 0: accessibility action name is empty"},
      // Reading failures.
      {"[" + click + R"(, {"type": "click", "x": 1}])", Code::BadParams, 1, "Action 1: missing field `y`"},
      {R"([{"type": "tap"}])", Code::BadParams, 0,
       "Action 0: unknown variant `tap`, expected one of `click`, `move`, `move_by`, `mouse_down`, `mouse_up`, "
       "`drag`, `scroll`, `type`, `paste`, `key`, `key_down`, `key_up`, `set_value`, `select_text`, "
       "`perform_action`, `wait`"},
      {R"([{"type": "wait", "ms": 5, "label": "x"}])", Code::BadParams, 0,
       "Action 0: unknown field `label`, expected `ms`"},
      // Ordering of accessibility steps after real input.
      {"[" + click + R"(, {"type": "set_value", "node": 4, "value": "a"}])", Code::Unsupported, 1,
       "Action 1 (setValue): `setValue` " + tail + " `setValue` in the next"},
      {"[" + click + R"(, {"type": "wait", "ms": 5}, {"type": "select_text", "node": 4, "text": "a"}])",
       Code::Unsupported, 2, "Action 2 (selectText): `selectText` " + tail + " `selectText` in the next"},
      {R"([{"type": "paste", "text": "x"}, {"type": "perform_action", "node": 4, "action": "AXPress"},
          {"type": "set_value", "node": 4, "value": "a"}])",
       Code::Unsupported, 1, "Action 1 (do): `do` " + tail + " `do` in the next"},
      // A reading failure anywhere beats the ordering.
      {"[" + click + R"(, {"type": "perform_action", "node": 4, "action": "AXPress"}, {"type": "tap"}])",
       Code::BadParams, 2,
       "Action 2: unknown variant `tap`, expected one of `click`, `move`, `move_by`, `mouse_down`, `mouse_up`, "
       "`drag`, `scroll`, `type`, `paste`, `key`, `key_down`, `key_up`, `set_value`, `select_text`, "
       "`perform_action`, `wait`"},
      // The first failing action decides.
      {R"([{"type": "wait", "ms": 0}, {"type": "tap"}])", Code::BadTarget, 0,
       "Action 0: wait ms must be an integer from 1 to 30000: 0"},
  };
  for (const auto& c : cases) {
    auto plans = actions::validate(batch(c.batch.c_str()));
    ASSERT_FALSE(plans) << c.batch;
    EXPECT_EQ(plans.error().code, c.code) << c.batch;
    EXPECT_EQ(plans.error().index, c.index) << c.batch;
    EXPECT_EQ(plans.error().context, c.message);
    EXPECT_FALSE(plans.error().record);
  }
}

TEST(Validate, BatchAndListBounds) {
  const json wait = json::parse(R"({"type": "wait", "ms": 1})");
  EXPECT_TRUE(actions::validate(std::vector<json>(500, wait)));
  auto over = actions::validate(std::vector<json>(501, wait));
  ASSERT_FALSE(over);
  EXPECT_EQ(over.error().code, Code::BadParams);
  EXPECT_FALSE(over.error().index);
  EXPECT_EQ(over.error().context, "Batch carries 501 actions; the bound is 1 to 500");

  auto drag = [](std::size_t points, bool bad_first) {
    json d = json::parse(R"({"type": "drag", "from": {"x": 1, "y": 2}, "to": {"x": 3, "y": 4}})");
    d["via"] = json::array();
    for (std::size_t i = 0; i < points; ++i) d["via"].push_back(json::array({i, i}));
    // A point that cannot be two finite numbers is not expressible in JSON; a very long via list is
    // refused on its count before any point is looked at, which a bad first point would show.
    if (bad_first && points > 0) d["via"][0] = json::array({1});
    return std::vector<json>{d};
  };
  auto ok = actions::validate(drag(256, false));
  ASSERT_TRUE(ok);
  EXPECT_EQ(std::get<Plan::Drag>((*ok)[0].step).via.size(), 256u);
  auto many = actions::validate(drag(257, false));
  ASSERT_FALSE(many);
  EXPECT_EQ(many.error().code, Code::BadTarget);
  EXPECT_EQ(many.error().context, "Action 0: drag via carries 257 points; the limit is 256");
}

TEST(Validate, TypedTextLimitsCountCharacters) {
  auto typed = [](const std::string& text, const char* type = "type") {
    return actions::validate({json{{"type", type}, {"text", text}}});
  };
  EXPECT_TRUE(typed(std::string(5000, 'a')));
  std::string two_byte;
  for (int i = 0; i < 5000; ++i) two_byte += "é";
  EXPECT_TRUE(typed(two_byte));
  EXPECT_TRUE(typed(two_byte, "paste"));
  // CR LF folding happens after the count.
  std::string crlf;
  for (int i = 0; i < 2500; ++i) crlf += "\r\n";
  auto folded = typed(crlf + "a");
  ASSERT_FALSE(folded);
  EXPECT_EQ(folded.error().code, Code::BadTarget);
  EXPECT_EQ(folded.error().context, "Action 0: typed text must be at most 5000 characters");
  auto pasted = typed(two_byte + "a", "paste");
  ASSERT_FALSE(pasted);
  EXPECT_EQ(pasted.error().context, "Action 0: pasted text must be at most 5000 characters");

  auto kept = typed("a\r\nb\r", "paste");
  ASSERT_TRUE(kept);
  EXPECT_EQ(std::get<Plan::Paste>((*kept)[0].step).text, "a\r\nb\r");
  auto type = typed("a\r\nb\tc\n");
  ASSERT_TRUE(type);
  EXPECT_EQ(std::get<Plan::Type>((*type)[0].step).text, "a\nb\tc\n");
}

TEST(Plan, CoordinateAndRangeChecks) {
  const double nan = std::numeric_limits<double>::quiet_NaN();
  const double inf = std::numeric_limits<double>::infinity();
  struct Case {
    actions::Action action;
    std::string message;
  };
  const std::vector<Case> cases = {
      {{actions::Action::Click{nan, 1.0, {}, {}, {}, {}}}, "click point [NaN, 1] is not two finite numbers"},
      {{actions::Action::Move{0.5, -inf, {}}}, "move point [0.5, -inf] is not two finite numbers"},
      {{actions::Action::MoveBy{inf, 1e21}}, "moveBy delta [inf, 1000000000000000000000] is not two finite numbers"},
      {{actions::Action::Drag{{1, 2, {}}, {nan, 2, 7}, std::vector<actions::Point>{{1, 1}}, {}, {}}},
       "drag to [NaN, 2] is not two finite numbers"},
      {{actions::Action::Drag{{inf, 2, {}}, {nan, 2, {}}, std::vector<actions::Point>{{1, nan}}, {}, {}}},
       "drag via point [1, NaN] is not two finite numbers"},
      // A bad amount is reported before a bad point.
      {{actions::Action::Scroll{nan, 1, {}, actions::Direction::Down, nan}},
       "scroll amount must be a positive number up to 1000: NaN"},
      {{actions::Action::Scroll{nan, 1, {}, actions::Direction::Down, inf}},
       "scroll amount must be a positive number up to 1000: inf"},
      {{actions::Action::Scroll{0.000001, nan, {}, actions::Direction::Down, {}}},
       "scroll point [0.000001, NaN] is not two finite numbers"},
  };
  for (const auto& c : cases) {
    auto p = actions::plan(c.action);
    ASSERT_FALSE(p) << c.message;
    EXPECT_EQ(p.error().code, Code::BadTarget);
    EXPECT_EQ(p.error().context, c.message);
    EXPECT_FALSE(p.error().index);
  }
  EXPECT_EQ(actions::within("x", std::nullopt, 5, 1).value(), 1u);  // a default never fails
  EXPECT_EQ(actions::within("x", 30000, 0, 1).value(), 30000u);
  EXPECT_EQ(actions::spot("p", 3, -0.0, 1e300).value(), (actions::Spot{-0.0, 1e300, 3}));
}

TEST(Plan, KindsAndClasses) {
  const char* all = R"([{"type": "click", "x": 1, "y": 1}, {"type": "move", "x": 1, "y": 1},
      {"type": "move_by", "dx": 1, "dy": 1}, {"type": "mouse_down"}, {"type": "mouse_up"},
      {"type": "drag", "from": [1, 1, null], "to": [2, 2, null]}, {"type": "scroll", "x": 1, "y": 1, "direction": "down"},
      {"type": "type", "text": "a"}, {"type": "paste", "text": "a"}, {"type": "key", "keys": ["a"]},
      {"type": "key_down", "keys": ["a"]}, {"type": "key_up", "keys": ["a"]}, {"type": "wait", "ms": 1}])";
  auto plans = actions::validate(batch(all));
  ASSERT_TRUE(plans) << plans.error().context;
  for (std::size_t i = 0; i + 1 < plans->size(); ++i) {
    EXPECT_EQ(static_cast<std::size_t>((*plans)[i].kind()), i);
    EXPECT_EQ((*plans)[i].is_pointer(), i <= 6) << i;
    EXPECT_TRUE((*plans)[i].is_real_input()) << i;
    EXPECT_FALSE((*plans)[i].is_accessibility()) << i;
  }
  const Plan& wait = plans->back();
  EXPECT_EQ(wait.kind(), Plan::Kind::Wait);
  EXPECT_FALSE(wait.is_pointer() || wait.is_real_input() || wait.is_accessibility());
  EXPECT_EQ(actions::kind_name(Plan::Kind::PerformAction), "PerformAction");
  EXPECT_TRUE((Plan{Plan::SetValue{}}).is_accessibility());
  EXPECT_TRUE((Plan{Plan::PerformAction{}}).is_accessibility());
}

}  // namespace
