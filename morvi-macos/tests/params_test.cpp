#include "params/params.h"

#include <gtest/gtest.h>

#include <variant>

namespace {

using params::Json;
using params::Read;

enum class Button { Left, Right, Middle };

const params::Words& buttons() {
  static const params::Words w{{"left", "right", "middle"}};
  return w;
}
Read<Button> button(const Json& v) { return params::word_as<Button>(v, buttons()); }

struct Point {
  double x = 0;
  double y = 0;
};
const params::Record<Point>& point_shape() {
  static const params::Record<Point> r{"Point",
                                       {params::required("x", &Point::x, params::f64),
                                        params::required("y", &Point::y, params::f64)}};
  return r;
}
Read<Point> point(const Json& v) { return params::read(v, point_shape()); }

// A record with every kind of field.
struct Sample {
  std::int32_t pid = 0;
  std::uint32_t window = 0;
  std::optional<std::uint64_t> node;
  std::optional<Button> button;
  bool keys = false;
  std::optional<Point> pointer;
  std::vector<std::string> names;
};
const params::Record<Sample>& sample_shape() {
  static const params::Record<Sample> r{
      "Sample",
      {params::required("pid", &Sample::pid, params::i32),
       params::required("window", &Sample::window, params::u32),
       params::optional("node", &Sample::node, params::usize),
       params::optional("button", &Sample::button, button),
       params::defaulted("keys", &Sample::keys, params::boolean),
       params::defaulted("pointer", &Sample::pointer, params::nullable(point)),
       params::defaulted("names", &Sample::names, params::list(params::string))}};
  return r;
}
Read<Sample> sample(const Json& v) { return params::read(v, sample_shape()); }

// Records read inside a tagged value refuse surplus elements in the sequence wording.
struct Wait {
  std::uint64_t ms = 0;
};
const params::Record<Wait>& wait_shape() {
  static const params::Record<Wait> r{.name = "Wait",
                                      .fields = {params::required("ms", &Wait::ms, params::u64)},
                                      .surplus = params::Surplus::InSequence,
                                      .array_expecting = "struct variant Action::Wait with 1 element"};
  return r;
}

std::string outcome(const Read<Sample>& r) { return r ? "ok" : r.error(); }

TEST(Params, RefusalsOfARecord) {
  struct Case {
    const char* json;
    const char* want;
  };
  const Case cases[] = {
      {R"({"pid": 1, "window": 2})", "ok"},
      {R"({})", "missing field `pid`"},
      {R"({"pid": 1})", "missing field `window`"},
      // Unknown keys list the fields in declaration order.
      {R"({"pid": 1, "window": 2, "zz": 0})",
       "unknown field `zz`, expected one of `pid`, `window`, `node`, `button`, `keys`, `pointer`, `names`"},
      // Keys are read in byte order: `button` comes before `pid`, `Z` before `a`.
      {R"({"pid": "x", "button": 5})", "invalid type: integer `5`, expected string or map"},
      {R"({"pid": 1, "window": 2, "a": 1, "Z": 1})",
       "unknown field `Z`, expected one of `pid`, `window`, `node`, `button`, `keys`, `pointer`, `names`"},
      // A bad value is reported before a missing field.
      {R"({"window": -1})", "invalid value: integer `-1`, expected u32"},
      // Integers refuse fractions and exponents, even whole ones.
      {R"({"pid": 5.0, "window": 2})", "invalid type: floating point `5.0`, expected i32"},
      {R"({"pid": 1e2, "window": 2})", "invalid type: floating point `100.0`, expected i32"},
      {R"({"pid": 1, "window": 2, "node": 2.5})", "invalid type: floating point `2.5`, expected usize"},
      {R"({"pid": 2147483648, "window": 2})", "invalid value: integer `2147483648`, expected i32"},
      {R"({"pid": -2147483649, "window": 2})", "invalid value: integer `-2147483649`, expected i32"},
      {R"({"pid": -2147483648, "window": 4294967295})", "ok"},
      {R"({"pid": 1, "window": 4294967296})", "invalid value: integer `4294967296`, expected u32"},
      {R"({"pid": 1, "window": 2, "node": 18446744073709551615})", "ok"},
      {R"({"pid": 1, "window": 2, "node": 18446744073709551616})",
       "invalid type: floating point `1.8446744073709552e19`, expected usize"},
      {R"({"pid": "7", "window": 2})", "invalid type: string \"7\", expected i32"},
      {R"({"pid": true, "window": 2})", "invalid type: boolean `true`, expected i32"},
      {R"({"pid": [], "window": 2})", "invalid type: sequence, expected i32"},
      {R"({"pid": {}, "window": 2})", "invalid type: map, expected i32"},
      {R"({"pid": null, "window": 2})", "invalid type: null, expected i32"},
      // Optional: null and missing are absent; defaulted: missing takes the default, null is refused.
      {R"({"pid": 1, "window": 2, "node": null, "button": null, "pointer": null})", "ok"},
      {R"({"pid": 1, "window": 2, "keys": null})", "invalid type: null, expected a boolean"},
      {R"({"pid": 1, "window": 2, "names": "a"})", "invalid type: string \"a\", expected a sequence"},
      {R"({"pid": 1, "window": 2, "names": ["a", 1]})", "invalid type: integer `1`, expected a string"},
      // Nested records report their own problems.
      {R"({"pid": 1, "window": 2, "pointer": {"x": 1}})", "missing field `y`"},
      {R"({"pid": 1, "window": 2, "pointer": {"x": 1, "y": 2, "z": 3}})", "unknown field `z`, expected `x` or `y`"},
      {R"({"pid": 1, "window": 2, "pointer": 3})", "invalid type: integer `3`, expected struct Point"},
      {R"({"pid": 1, "window": 2, "pointer": {"x": null, "y": 2}})", "invalid type: null, expected f64"},
      // Words in both forms.
      {R"({"pid": 1, "window": 2, "button": "Left"})", "unknown variant `Left`, expected one of `left`, `right`, `middle`"},
      {R"({"pid": 1, "window": 2, "button": {"right": null}})", "ok"},
      {R"({"pid": 1, "window": 2, "button": {"right": {}}})", "invalid type: map, expected unit"},
      {R"({"pid": 1, "window": 2, "button": {"right": 1}})", "invalid type: integer `1`, expected unit"},
      {R"({"pid": 1, "window": 2, "button": {"up": null}})", "unknown variant `up`, expected one of `left`, `right`, `middle`"},
      {R"({"pid": 1, "window": 2, "button": {}})", "invalid value: map, expected map with a single key"},
      {R"({"pid": 1, "window": 2, "button": {"left": null, "right": null}})",
       "invalid value: map, expected map with a single key"},
      {R"({"pid": 1, "window": 2, "button": 0})", "invalid type: integer `0`, expected string or map"},
      // Array forms: short, with trailing defaults, and too long.
      {R"([1, 2, null, null])", "ok"},
      {R"([1, 2, null, "left", true, [3, 4], ["a"]])", "ok"},
      {R"([1, 2, null])", "invalid length 3, expected struct Sample with 7 elements"},
      {R"([])", "invalid length 0, expected struct Sample with 7 elements"},
      {R"([1, 2, null, null, false, null, [], 9])", "invalid length 8, expected fewer elements in array"},
      {R"([1, 2, null, null, false, [1, 2, 3]])", "invalid length 3, expected fewer elements in array"},
      {R"([1, 2, null, null, false, [1]])", "invalid length 1, expected struct Point with 2 elements"},
      // Neither object nor array.
      {R"("pid")", "invalid type: string \"pid\", expected struct Sample"},
      {R"(null)", "invalid type: null, expected struct Sample"},
      {R"(-0.5)", "invalid type: floating point `-0.5`, expected struct Sample"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.json);
    EXPECT_EQ(outcome(sample(Json::parse(c.json))), c.want);
  }
}

TEST(Params, ReadsValuesAndDefaults) {
  auto got = sample(Json::parse(R"({"button": {"middle": null}, "pid": -3, "window": 7, "node": 9,
                                    "pointer": [1, 2.5], "names": ["a", "b"]})"));
  ASSERT_TRUE(got) << got.error();
  EXPECT_EQ(got->pid, -3);
  EXPECT_EQ(got->window, 7u);
  EXPECT_EQ(got->node, 9u);
  EXPECT_EQ(got->button, Button::Middle);
  EXPECT_FALSE(got->keys);
  ASSERT_TRUE(got->pointer);
  EXPECT_EQ(got->pointer->y, 2.5);
  EXPECT_EQ(got->names, (std::vector<std::string>{"a", "b"}));

  // Values built in code hold non-negative integers as signed: they read the same.
  auto built = sample(Json{{"pid", 4}, {"window", 5}, {"node", 6}});
  ASSERT_TRUE(built) << built.error();
  EXPECT_EQ(built->node, 6u);

  // A repeated key reaches the reader once, with its last value.
  auto repeated = sample(Json::parse(R"({"pid": "bad", "window": 1, "pid": 8})"));
  ASSERT_TRUE(repeated) << repeated.error();
  EXPECT_EQ(repeated->pid, 8);

  // A defaulted field keeps the value of the record handed in.
  Sample start;
  start.keys = true;
  auto kept = params::read(Json::parse("[1, 2, null, null]"), sample_shape(), start);
  ASSERT_TRUE(kept);
  EXPECT_TRUE(kept->keys);
}

TEST(Params, Texts) {
  EXPECT_EQ(params::float_text(3.0), "3.0");
  EXPECT_EQ(params::float_text(-0.0), "-0.0");
  EXPECT_EQ(params::float_text(0.1), "0.1");
  EXPECT_EQ(params::float_text(12.34), "12.34");
  EXPECT_EQ(params::float_text(0.001234), "0.001234");
  EXPECT_EQ(params::float_text(1e-7), "1e-7");
  EXPECT_EQ(params::float_text(1.5e-7), "1.5e-7");
  EXPECT_EQ(params::float_text(1e15), "1000000000000000.0");
  EXPECT_EQ(params::float_text(1e16), "1e16");
  EXPECT_EQ(params::float_text(1.25e300), "1.25e300");
  EXPECT_EQ(params::float_text(900.7), "900.7");
  EXPECT_EQ(params::describe(Json("a\"b\\c\n\x01")), R"(string "a\"b\\c\n\u{1}")");
  // C1 controls (here U+0085, next line) are escaped as well; other non-ASCII text stays as it is.
  EXPECT_EQ(params::describe(Json("a\u0085\u00e9")), "string \"a\\u{85}\u00e9\"");

  const std::string_view one[] = {"ms"};
  const std::string_view two[] = {"pid", "ms"};
  EXPECT_EQ(params::unknown_field("x", one), "unknown field `x`, expected `ms`");
  EXPECT_EQ(params::unknown_field("x", two), "unknown field `x`, expected `pid` or `ms`");
  EXPECT_EQ(params::unknown_field("x", {}), "unknown field `x`, there are no fields");
}

TEST(Params, DialectNamesNull) {
  EXPECT_EQ(params::boolean(Json()).error(), "invalid type: null, expected a boolean");
  {
    params::Dialect unit("unit value");
    EXPECT_EQ(params::boolean(Json()).error(), "invalid type: unit value, expected a boolean");
    {
      params::Dialect inner("null");
      EXPECT_EQ(params::boolean(Json()).error(), "invalid type: null, expected a boolean");
    }
    EXPECT_EQ(params::boolean(Json()).error(), "invalid type: unit value, expected a boolean");
  }
  EXPECT_EQ(params::boolean(Json()).error(), "invalid type: null, expected a boolean");
}

TEST(Params, WordsWithIndexAndEmptyMap) {
  const params::Words screen{{"screen"}, false, true};
  EXPECT_EQ(params::word(Json(0), screen).value(), 0u);
  EXPECT_EQ(params::word(Json::parse("0"), screen).value(), 0u);
  EXPECT_EQ(params::word(Json(1), screen).error(), "invalid value: integer `1`, expected variant index 0 <= i < 1");
  EXPECT_EQ(params::word(Json(-1), screen).error(), "invalid type: integer `-1`, expected string or map");
  const params::Words loose{{"before", "after"}, true, false};
  EXPECT_EQ(params::word(Json::parse(R"({"after": {}})"), loose).value(), 1u);
  EXPECT_EQ(params::word(Json::parse(R"({"after": {"a": 1}})"), loose).error(), "invalid type: map, expected unit");
}

TEST(Params, UntaggedTriesInOrder) {
  using Either = std::variant<Point, Wait>;
  auto either = [](const Json& v) {
    return params::untagged<Either>(
        v, "Either", [](const Json& x) -> Read<Either> {
          auto p = point(x);
          if (!p) return params::refuse(p.error());
          return Either(*p);
        },
        [](const Json& x) -> Read<Either> {
          auto w = params::read(x, wait_shape());
          if (!w) return params::refuse(w.error());
          return Either(*w);
        });
  };
  EXPECT_EQ(either(Json::parse(R"({"x": 1, "y": 2})"))->index(), 0u);
  EXPECT_EQ(either(Json::parse(R"({"ms": 1})"))->index(), 1u);
  // The first alternative wins when both read.
  EXPECT_EQ(either(Json::parse("[1]"))->index(), 1u);
  EXPECT_EQ(either(Json::parse("[1, 2]"))->index(), 0u);
  EXPECT_EQ(either(Json::parse(R"({"x": 1, "y": 2, "ms": 1})")).error(),
            "data did not match any variant of untagged enum Either");
  EXPECT_EQ(either(Json()).error(), "data did not match any variant of untagged enum Either");
}

TEST(Params, TaggedValues) {
  const std::string_view kinds[] = {"click", "wait"};
  auto tag = [&](const char* text) { return params::tagged(Json::parse(text), "type", "internally tagged enum Action", kinds); };
  auto ok = tag(R"({"ms": 5, "type": "wait"})");
  ASSERT_TRUE(ok);
  EXPECT_EQ(ok->variant, 1u);
  EXPECT_EQ(ok->rest, Json::parse(R"({"ms": 5})"));
  EXPECT_EQ(params::read(ok->rest, wait_shape())->ms, 5u);

  auto arr = tag(R"(["wait", 5, 6])");
  ASSERT_TRUE(arr);
  EXPECT_EQ(params::read(arr->rest, wait_shape()).error(), "invalid length 2, expected 1 element in sequence");
  EXPECT_EQ(params::read(tag(R"(["wait"])")->rest, wait_shape()).error(),
            "invalid length 0, expected struct variant Action::Wait with 1 element");

  EXPECT_EQ(tag(R"({"x": 1})").error(), "missing field `type`");
  EXPECT_EQ(tag("[]").error(), "missing field `type`");
  EXPECT_EQ(tag(R"({"type": 3})").error(), "invalid type: integer `3`, expected variant identifier");
  EXPECT_EQ(tag(R"({"type": "tap"})").error(), "unknown variant `tap`, expected `click` or `wait`");
  EXPECT_EQ(tag("true").error(), "invalid type: boolean `true`, expected internally tagged enum Action");
}

}  // namespace
