#include "actions/run_actions_params.h"

#include <gtest/gtest.h>

#include <string>

namespace {

using actions::RunActionsParams;
using nlohmann::json;

const char* const TARGET = R"({"pid": 1, "processStartedAtMs": 2, "windowId": 3,
    "bounds": {"x": 0, "y": 0, "width": 10, "height": 10}})";

json with(const std::string& members) {
  return json::parse(std::string(R"({"target": {"kind": "screen"}, "epoch": 3, "actions": [], "observe": {})") +
                     (members.empty() ? "" : ", " + members) + "}");
}

// The minimal params with one member replaced.
json replaced(const char* key, json value) {
  json params = with("");
  params[key] = std::move(value);
  return params;
}

TEST(RunActionsParams, Reads) {
  auto minimal = RunActionsParams::read(with(""));
  ASSERT_TRUE(minimal) << minimal.error();
  EXPECT_TRUE(minimal->target.is_screen());
  EXPECT_EQ(minimal->epoch, 3u);
  EXPECT_TRUE(minimal->actions.empty());
  EXPECT_EQ(minimal->observe, model::Observe{});
  EXPECT_FALSE(minimal->handled);
  EXPECT_FALSE(minimal->session);

  auto full = RunActionsParams::read(json::parse(std::string(R"({"target": )") + TARGET + R"(, "epoch": 0,
      "actions": [{"type": "wait", "ms": 5, "label": "x"}, "anything", null],
      "observe": {"tree": "none", "screenshot": true}, "handled": {"pid": 12, "windowId": 34, "keys": true},
      "session": "agent-1"})"));
  ASSERT_TRUE(full) << full.error();
  ASSERT_TRUE(full->target.target());
  EXPECT_EQ(full->target.target()->window_id, 3u);
  // Actions stay as sent, labels included.
  ASSERT_EQ(full->actions.size(), 3u);
  EXPECT_EQ(full->actions[0]["label"], "x");
  EXPECT_EQ(full->actions[1], "anything");
  EXPECT_TRUE(full->actions[2].is_null());
  EXPECT_EQ(full->observe.tree, model::TreeMode::None);
  EXPECT_TRUE(full->observe.screenshot);
  EXPECT_EQ(full->handled, (actions::Handled{12, 34, true, std::nullopt}));
  EXPECT_EQ(full->session, "agent-1");

  auto nulls = RunActionsParams::read(with(R"("handled": null, "session": null)"));
  ASSERT_TRUE(nulls) << nulls.error();
  EXPECT_FALSE(nulls->handled);
  EXPECT_FALSE(nulls->session);

  auto array = RunActionsParams::read(json::parse(R"([{"kind": "screen"}, 4, [["wait", 1]], [], [1, 2], "s"])"));
  ASSERT_TRUE(array) << array.error();
  EXPECT_EQ(array->epoch, 4u);
  EXPECT_EQ(array->handled, (actions::Handled{1, 2, false, std::nullopt}));
  EXPECT_EQ(array->session, "s");
  EXPECT_TRUE(RunActionsParams::read(json::parse(R"([{"kind": "screen"}, 4, [], {}])")));
}

TEST(RunActionsParams, Refusals) {
  struct Case {
    json params;
    std::string message;
  };
  const Case cases[] = {
      {json::object(), "missing field `target`"},
      {json::parse(R"({"target": {"kind": "screen"}, "epoch": 3, "actions": []})"), "missing field `observe`"},
      {json::parse(R"({"epoch": 3, "actions": [], "observe": {}})"), "missing field `target`"},
      {with(R"("extra": 1)"),
       "unknown field `extra`, expected one of `target`, `epoch`, `actions`, `observe`, `handled`, `session`"},
      // Keys are read in ascending order: `actions` before `epoch`.
      {json::parse(R"({"target": {"kind": "screen"}, "epoch": "x", "actions": 1, "observe": {}})"),
       "invalid type: integer `1`, expected a sequence"},
      {replaced("epoch", 3.0), "invalid type: floating point `3.0`, expected u64"},
      {replaced("epoch", -1), "invalid value: integer `-1`, expected u64"},
      {replaced("epoch", "3"), "invalid type: string \"3\", expected u64"},
      {replaced("epoch", nullptr), "invalid type: null, expected u64"},
      {replaced("actions", nullptr), "invalid type: null, expected a sequence"},
      {with(R"("session": 5)"), "invalid type: integer `5`, expected a string"},
      {with(R"("handled": {"pid": 12, "windowId": 34, "keys": null})"), "invalid type: null, expected a boolean"},
      {with(R"("handled": {"pid": 12})"), "missing field `windowId`"},
      {with(R"("handled": 5)"), "invalid type: integer `5`, expected struct Handled"},
      {replaced("target", {{"kind", "window"}}), "data did not match any variant of untagged enum Surface"},
      {replaced("observe", {{"tree", "partial"}}),
       "unknown variant `partial`, expected one of `diff`, `full`, `none`"},
      {replaced("observe", {{"extra", 1}}),
       "unknown field `extra`, expected one of `tree`, `query`, `context`, `screenshot`, `clip`, `whole`"},
      {json::parse(R"("run")"), "invalid type: string \"run\", expected struct RunActionsParams"},
      {json(nullptr), "invalid type: null, expected struct RunActionsParams"},
      {json::parse(R"([{"kind": "screen"}, 4, []])"), "invalid length 3, expected struct RunActionsParams with 6 elements"},
      {json::parse(R"([{"kind": "screen"}, 4, [], {}, null, null, 1])"),
       "invalid length 7, expected fewer elements in array"},
  };
  for (const auto& c : cases) {
    auto got = RunActionsParams::read(c.params);
    ASSERT_FALSE(got) << c.params.dump();
    EXPECT_EQ(got.error(), c.message) << c.params.dump();
  }
}

TEST(RunActionsParams, NestedReadersKeepTheirOwnWordForNull) {
  // The observe reader's own refusal passes through unchanged.
  auto own = model::Observe::read(json{{"tree", nullptr}});
  ASSERT_FALSE(own);
  auto got = RunActionsParams::read(replaced("observe", {{"tree", nullptr}}));
  ASSERT_FALSE(got);
  EXPECT_EQ(got.error(), own.error());
  // And the action reader's word is back afterwards.
  EXPECT_EQ(RunActionsParams::read(replaced("epoch", nullptr)).error(),
            "invalid type: null, expected u64");
}

TEST(RunActionsParams, MethodRefusal) {
  auto got = actions::read_run_actions_params(json::object());
  ASSERT_FALSE(got);
  EXPECT_EQ(got.error().code, error::Code::BadParams);
  EXPECT_EQ(got.error().context, "Invalid run_actions params: missing field `target`");
  EXPECT_FALSE(got.error().index);
  EXPECT_TRUE(actions::read_run_actions_params(with("")));
}

}  // namespace
