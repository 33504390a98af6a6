#include "model/observe.h"
#include "model/target.h"

#include <gtest/gtest.h>

#include <cmath>

namespace {

using nlohmann::json;

const char* const TARGET = R"({"pid": 1, "processStartedAtMs": 2, "windowId": 3, "bounds": {"x": 0, "y": 0, "width": 10, "height": 10}})";

std::string with_target(const std::string& rest) {
  return std::string(R"({"target": )") + TARGET + (rest.empty() ? "" : ", " + rest) + "}";
}

// "ok", the reader's refusal, or "!" and the validator's message.
std::string observe_outcome(const std::string& text) {
  auto got = model::ObserveParams::read(json::parse(text));
  if (!got) return got.error();
  auto ok = got->validate();
  if (!ok) return "!" + ok.error().context;
  return "ok";
}

TEST(ModelObserve, ObserveParamsReaderAndValidator) {
  const std::string query_msg = "!A query takes a tree, 1..=1024 bytes of text, and a context of 0..=6";
  const std::string clip_msg =
      "!A clip needs a screenshot and a finite rectangle with a positive size at non-negative coordinates";
  const std::string target_msg = "!Target requires positive process and window identities and finite positive bounds";
  std::string kib(1024, 'q');
  std::string three_bytes;
  for (int i = 0; i < 400; ++i) three_bytes += "\u20ac";
  struct Case {
    std::string json;
    std::string want;
  };
  const Case cases[] = {
      {R"({"target": {"kind": "screen"}})", "ok"},
      {R"({"target": {"kind": "screen", "extra": 1}})", "ok"},
      {R"({"target": {"kind": {"screen": null}}})", "ok"},
      {R"({"target": {"kind": 0}})", "ok"},
      {R"({"target": {"kind": "window"}})", "data did not match any variant of untagged enum Surface"},
      {R"({"target": ["screen"]})", "data did not match any variant of untagged enum Surface"},
      {R"({"target": null})", "data did not match any variant of untagged enum Surface"},
      {R"({"target": {"pid": 1, "processStartedAtMs": 2, "windowId": 3, "bounds": {"x": 0, "y": 0, "width": 10, "height": 10}, "extra": 1}})",
       "data did not match any variant of untagged enum Surface"},
      {R"({"target": {"pid": 1, "processStartedAtMs": 2, "windowId": 3, "bounds": {"x": 0, "y": 0, "width": 10, "height": 10}, "kind": "screen"}})",
       "ok"},
      {R"({"target": [1, 2, 3, [0, 0, 10, 10]]})", "ok"},
      {with_target(""), "ok"},
      {R"({})", "missing field `target`"},
      {R"({"tree": "diff"})", "missing field `target`"},
      {with_target(R"("extra": 1)"),
       "unknown field `extra`, expected one of `target`, `tree`, `query`, `context`, `screenshot`, `clip`, `whole`"},
      {R"({"target": {"kind": "screen"}, "Tree": 1, "clip": 5})",
       "unknown field `Tree`, expected one of `target`, `tree`, `query`, `context`, `screenshot`, `clip`, `whole`"},
      {R"({"target": {"kind": "screen"}, "tree": "none"})", "!Observe must include a tree or screenshot"},
      {R"({"target": {"kind": "screen"}, "tree": "none", "screenshot": true})", "ok"},
      {R"({"target": {"kind": "screen"}, "tree": {"full": null}})", "ok"},
      {R"({"target": {"kind": "screen"}, "tree": null})", "invalid type: unit value, expected string or map"},
      {R"({"target": {"kind": "screen"}, "tree": "Diff"})", "unknown variant `Diff`, expected one of `diff`, `full`, `none`"},
      {R"({"target": {"kind": "screen"}, "tree": {}})", "invalid value: map, expected map with a single key"},
      {R"({"target": {"kind": "screen"}, "tree": {"diff": 1}})", "invalid type: integer `1`, expected unit"},
      {R"({"target": {"kind": "screen"}, "tree": 0})", "invalid type: integer `0`, expected string or map"},
      {R"({"target": {"kind": "screen"}, "query": null, "clip": null, "context": null})", "ok"},
      {R"({"target": {"kind": "screen"}, "screenshot": null})", "invalid type: unit value, expected a boolean"},
      {R"({"target": {"kind": "screen"}, "whole": 1})", "invalid type: integer `1`, expected a boolean"},
      {R"({"target": {"kind": "screen"}, "query": 5})", "invalid type: integer `5`, expected a string"},
      {R"({"target": {"kind": "screen"}, "context": -1, "query": "a"})", "invalid value: integer `-1`, expected u64"},
      {R"({"target": {"kind": "screen"}, "context": 1.0, "query": "a"})", "invalid type: floating point `1.0`, expected u64"},
      {R"({"target": {"kind": "screen"}, "context": 1e0, "query": "a"})", "invalid type: floating point `1.0`, expected u64"},
      {R"({"target": {"kind": "screen"}, "context": "1", "query": "a"})", "invalid type: string \"1\", expected u64"},
      // The query rule.
      {R"({"target": {"kind": "screen"}, "query": ")" + kib + R"(", "context": 0})", "ok"},
      {R"({"target": {"kind": "screen"}, "query": ")" + kib + R"(q", "context": 0})", query_msg},
      {R"({"target": {"kind": "screen"}, "query": "", "context": 0})", query_msg},
      {R"({"target": {"kind": "screen"}, "query": ")" + three_bytes + R"(", "context": 0})", query_msg},
      {R"({"target": {"kind": "screen"}, "query": "a"})", query_msg},
      {R"({"target": {"kind": "screen"}, "query": "a", "context": 6})", "ok"},
      {R"({"target": {"kind": "screen"}, "query": "a", "context": 7})", query_msg},
      {R"({"target": {"kind": "screen"}, "context": 0})", query_msg},
      {R"({"target": {"kind": "screen"}, "query": "a", "context": 0, "tree": "none", "screenshot": true})", query_msg},
      // The clip rule.
      {R"({"target": {"kind": "screen"}, "clip": {"node": 5}})", clip_msg},
      {R"({"target": {"kind": "screen"}, "clip": {"node": 5}, "screenshot": true})", "ok"},
      {R"({"target": {"kind": "screen"}, "clip": [5], "screenshot": true})", "ok"},
      {R"({"target": {"kind": "screen"}, "clip": {"x": -1, "y": 0, "width": 10, "height": 10}, "screenshot": true})", clip_msg},
      {R"({"target": {"kind": "screen"}, "clip": {"x": 0, "y": 0, "width": 10, "height": 10}, "screenshot": true})", "ok"},
      {R"({"target": {"kind": "screen"}, "clip": [0, 0, 10, 10], "screenshot": true})", "ok"},
      {R"({"target": {"kind": "screen"}, "clip": {"x": 0, "y": 0, "width": 0, "height": 10}, "screenshot": true})", clip_msg},
      {R"({"target": {"kind": "screen"}, "clip": {"x": 0, "y": 0, "width": 10, "height": 10}})", clip_msg},
      {R"({"target": {"kind": "screen"}, "clip": {"node": 1, "x": 0, "y": 0, "width": 10, "height": 10}, "screenshot": true})",
       "data did not match any variant of untagged enum Clip"},
      {R"({"target": {"kind": "screen"}, "clip": {"node": -1}, "screenshot": true})",
       "data did not match any variant of untagged enum Clip"},
      {R"({"target": {"kind": "screen"}, "clip": [1, 2], "screenshot": true})",
       "data did not match any variant of untagged enum Clip"},
      // Tree before screenshot: validation order.
      {R"({"target": {"kind": "screen"}, "tree": "none", "clip": {"node": 1}})", "!Observe must include a tree or screenshot"},
      // The target rule applies to windows only.
      {R"({"target": {"pid": 1, "processStartedAtMs": 2, "windowId": 0, "bounds": [0, 0, 10, 10]}})", target_msg},
      {R"({"target": {"pid": 0, "processStartedAtMs": 2, "windowId": 3, "bounds": [0, 0, 10, 10]}})", target_msg},
      {R"({"target": {"pid": 1, "processStartedAtMs": 0, "windowId": 3, "bounds": [0, 0, 10, 10]}})", target_msg},
      {R"({"target": {"pid": 1, "processStartedAtMs": 2, "windowId": 3, "bounds": [0, 0, 0, 10]}})", target_msg},
      {R"({"target": {"pid": 1, "processStartedAtMs": 2, "windowId": 3, "bounds": [0, 0, 10, -1]}})", target_msg},
      {R"({"target": {"pid": 1, "processStartedAtMs": 2, "windowId": 3, "bounds": [-5, -7, 10, 10]}})", "ok"},
      // Array forms.
      {R"([{"kind": "screen"}, "diff", null, null, true])", "ok"},
      {R"([{"kind": "screen"}])", "ok"},
      {R"([])", "invalid length 0, expected struct ObserveParams with 7 elements"},
      {R"([{"kind": "screen"}, "diff", null, null, true, null, false, 1])",
       "invalid length 8, expected fewer elements in array"},
      {R"("screen")", "invalid type: string \"screen\", expected struct ObserveParams"},
      {R"(null)", "invalid type: unit value, expected struct ObserveParams"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.json);
    EXPECT_EQ(observe_outcome(c.json), c.want);
  }
}

TEST(ModelObserve, ReadsEveryField) {
  auto got = model::ObserveParams::read(json::parse(
      R"({"target": {"kind": "screen"}, "tree": "full", "query": "Save", "context": 2, "screenshot": true,
          "clip": {"x": 1, "y": 2, "width": 3, "height": 4}, "whole": true})"));
  ASSERT_TRUE(got) << got.error();
  EXPECT_TRUE(got->target.is_screen());
  EXPECT_EQ(got->observe.tree, model::TreeMode::Full);
  EXPECT_EQ(got->observe.query, "Save");
  EXPECT_EQ(got->observe.context, 2u);
  EXPECT_TRUE(got->observe.screenshot);
  ASSERT_TRUE(got->observe.clip && got->observe.clip->rect());
  EXPECT_EQ(*got->observe.clip->rect(), (model::Bounds{1, 2, 3, 4}));
  EXPECT_TRUE(got->observe.whole);

  auto defaults = model::ObserveParams::read(json::parse(with_target("")));
  ASSERT_TRUE(defaults);
  ASSERT_NE(defaults->target.target(), nullptr);
  EXPECT_EQ(*defaults->target.target(), (model::Target{1, 2, 3, model::Bounds{0, 0, 10, 10}}));
  EXPECT_EQ(defaults->observe, model::Observe{});

  auto node = model::Clip::read(json::parse(R"({"node": 9})"));
  ASSERT_TRUE(node && node->node());
  EXPECT_EQ(node->node()->node, 9u);
}

TEST(ModelObserve, ObserveReader) {
  struct Case {
    const char* json;
    const char* want;
  };
  const Case cases[] = {
      {"[]", "ok"},
      {"{}", "ok"},
      {R"(["none", null, null, true])", "ok"},
      {R"(["diff", null, null, false, null, false, 1])", "invalid length 7, expected fewer elements in array"},
      {R"({"target": 1})", "unknown field `target`, expected one of `tree`, `query`, `context`, `screenshot`, `clip`, `whole`"},
      {"5", "invalid type: integer `5`, expected struct Observe"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.json);
    auto got = model::Observe::read(json::parse(c.json));
    EXPECT_EQ(got ? "ok" : got.error(), c.want);
  }
}

TEST(ModelObserve, TargetAndBoundsReaders) {
  struct Case {
    const char* json;
    const char* want;
  };
  const Case cases[] = {
      {R"({"pid": 1, "processStartedAtMs": 2, "windowId": 3, "bounds": [0, 0, 1, 1]})", "ok"},
      {R"({"pid": 1, "processStartedAtMs": 2, "windowId": 3})", "missing field `bounds`"},
      {R"({"windowId": 3})", "missing field `pid`"},
      {R"({"pid": 2147483648, "processStartedAtMs": 2, "windowId": 3, "bounds": [0, 0, 1, 1]})",
       "invalid value: integer `2147483648`, expected i32"},
      {R"({"pid": 1, "processStartedAtMs": 9223372036854775808, "windowId": 3, "bounds": [0, 0, 1, 1]})",
       "invalid value: integer `9223372036854775808`, expected i64"},
      {R"({"pid": 1, "processStartedAtMs": 2, "windowId": 3.5, "bounds": [0, 0, 1, 1]})",
       "invalid type: floating point `3.5`, expected u32"},
      {R"({"pid": 1, "processStartedAtMs": 2, "windowId": 3, "bounds": {"x": 0, "y": 0, "w": 1, "height": 1}})",
       "unknown field `w`, expected one of `x`, `y`, `width`, `height`"},
      {R"({"pid": 1, "processStartedAtMs": 2, "windowId": 3, "bounds": {"x": "0"}})",
       "invalid type: string \"0\", expected f64"},
      {R"({"pid": 1, "processStartedAtMs": 2, "windowId": 3, "bounds": [0, 0, 1]})",
       "invalid length 3, expected struct Bounds with 4 elements"},
      {R"({"pid": 1, "processStartedAtMs": 2, "windowId": 3, "bounds": true})",
       "invalid type: boolean `true`, expected struct Bounds"},
      {R"([1, 2])", "invalid length 2, expected struct Target with 4 elements"},
      {R"([1, 2, 3, [0, 0, 1, 1], 5])", "invalid length 5, expected fewer elements in array"},
      {R"("t")", "invalid type: string \"t\", expected struct Target"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.json);
    auto got = model::Target::read(json::parse(c.json));
    EXPECT_EQ(got ? "ok" : got.error(), c.want);
  }
  EXPECT_EQ(model::Clip::read(json::parse("[]")).error(), "data did not match any variant of untagged enum Clip");
}

TEST(ModelObserve, WaitChangeParams) {
  const std::string msg = "!wait_change takes a positive pid and 1..=5000 ms";
  struct Case {
    const char* json;
    std::string want;
  };
  const Case cases[] = {
      {R"({"pid": 5, "ms": 1})", "ok"},
      {R"({"pid": 5, "ms": 5000})", "ok"},
      {R"({"pid": 5, "ms": 0})", msg},
      {R"({"pid": 5, "ms": 5001})", msg},
      {R"({"pid": 0, "ms": 10})", msg},
      {R"({"pid": 5})", "missing field `ms`"},
      {R"({"ms": 5})", "missing field `pid`"},
      {R"({"pid": 5, "ms": 1, "wait": 1})", "unknown field `wait`, expected `pid` or `ms`"},
      {R"({"pid": 5, "ms": 10.0})", "invalid type: floating point `10.0`, expected u64"},
      {R"({"pid": 5, "ms": null})", "invalid type: unit value, expected u64"},
      {R"([5, 10])", "ok"},
      {R"([5])", "invalid length 1, expected struct WaitChangeParams with 2 elements"},
      {R"([5, 10, 1])", "invalid length 3, expected fewer elements in array"},
      {R"(true)", "invalid type: boolean `true`, expected struct WaitChangeParams"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.json);
    auto got = model::WaitChangeParams::read(json::parse(c.json));
    std::string out = "ok";
    if (!got) {
      out = got.error();
    } else if (auto ok = got->validate(); !ok) {
      out = "!" + ok.error().context;
    }
    EXPECT_EQ(out, c.want);
  }
}

TEST(ModelObserve, RequireMatch) {
  const model::Target t{1, 2, 3, model::Bounds{10, 20, 300, 200}};
  EXPECT_TRUE(t.require_match(t));
  auto moved = t;
  moved.bounds.x += 1;
  auto e = t.require_match(moved);
  ASSERT_FALSE(e);
  EXPECT_EQ(e.error().code, error::Code::StaleTarget);
  EXPECT_EQ(e.error().context, "Target process identity or window bounds changed");
  auto restarted = t;
  restarted.process_started_at_ms = 5;
  EXPECT_FALSE(t.require_match(restarted));
  auto nan = t;
  nan.bounds.width = NAN;
  EXPECT_FALSE(nan.require_match(nan));

  auto invalid = t;
  invalid.bounds.x = INFINITY;
  auto v = invalid.validate();
  ASSERT_FALSE(v);
  EXPECT_EQ(v.error().code, error::Code::BadParams);
  EXPECT_FALSE(v.error().index);
}

}  // namespace
