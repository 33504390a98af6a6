#include "model/app.h"
#include "model/bounds.h"
#include "model/compact.h"
#include "model/screenshot.h"
#include "model/target.h"
#include "model/tree.h"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>

namespace {

using model::Bounds;
using nlohmann::json;

model::Target target() { return model::Target{1, 2, 3, Bounds{0, 25, 800, 600}}; }

TEST(ModelRecords, JsonIsSortedAndCompact) {
  struct Case {
    const char* what;
    json value;
    const char* want;
  };
  model::Node bare;
  bare.id = 7;
  bare.role = "unknown";
  model::Node full;
  full.id = 8;
  full.parent_id = 7;
  full.role = "button";
  full.raw_role = "AXButton";
  full.label = "OK \"now\"";
  full.value = "";
  full.point_bounds = Bounds{1.5, 2, 3, 4};
  full.enabled = true;
  full.focused = true;
  full.actions = {"AXPress", "AXShowMenu"};
  full.settable = {"AXValue"};

  model::Tree tree;
  tree.nodes = {bare};
  tree.diff.added = {7};
  model::Tree cut = tree;
  cut.truncate(model::TruncationReason::NodeLimit, "Stopped at 500 nodes");
  cut.truncate(model::TruncationReason::TimeLimit, "later");
  cut.capped = true;
  cut.offscreen = true;
  cut.kept = {3, 5};
  cut.diff.base = 4;

  model::Window parked{target(), std::nullopt, false, true};
  model::App nameless{42, std::nullopt, std::nullopt, std::nullopt, false, {}};
  model::App app{43, "com.example.notes", "/Applications/Notes.app", "Notes", true,
                 {model::Window{target(), "Doc", true, false}, parked}};

  model::Screenshot shot{1600, 1200, Bounds{0, 25, 800, 600}, 2.0, "webp", "display", std::nullopt};
  model::Screenshot window_shot = shot;
  window_shot.source = "window";
  window_shot.fallback = "another window covers part of the window";

  const double nan = std::numeric_limits<double>::quiet_NaN();
  const Case cases[] = {
      {"bounds", model::to_json(Bounds{0, 25, 800, 600}), R"({"height":600.0,"width":800.0,"x":0.0,"y":25.0})"},
      {"nan width", model::to_json(Bounds{1, 2, nan, 4}), R"({"height":4.0,"width":null,"x":1.0,"y":2.0})"},
      {"infinity", model::to_json(Bounds{-INFINITY, 0.5, 3, INFINITY}),
       R"({"height":null,"width":3.0,"x":null,"y":0.5})"},
      {"target", model::to_json(target()),
       R"({"bounds":{"height":600.0,"width":800.0,"x":0.0,"y":25.0},"pid":1,"processStartedAtMs":2,"windowId":3})"},
      {"window surface", model::to_json(model::Surface::window(target())),
       R"({"bounds":{"height":600.0,"width":800.0,"x":0.0,"y":25.0},"pid":1,"processStartedAtMs":2,"windowId":3})"},
      {"screen surface", model::to_json(model::Surface::screen()), R"({"kind":"screen"})"},
      {"parked window", model::to_json(parked),
       R"({"focused":false,"parked_offscreen":true,"target":{"bounds":{"height":600.0,"width":800.0,"x":0.0,"y":25.0},"pid":1,"processStartedAtMs":2,"windowId":3},"title":null})"},
      {"nameless app", model::to_json(nameless),
       R"({"active":false,"bundleIdentifier":null,"bundlePath":null,"name":null,"pid":42,"windows":[]})"},
      {"app", model::to_json(app),
       R"({"active":true,"bundleIdentifier":"com.example.notes","bundlePath":"/Applications/Notes.app","name":"Notes","pid":43,"windows":[{"focused":true,"target":{"bounds":{"height":600.0,"width":800.0,"x":0.0,"y":25.0},"pid":1,"processStartedAtMs":2,"windowId":3},"title":"Doc"},{"focused":false,"parked_offscreen":true,"target":{"bounds":{"height":600.0,"width":800.0,"x":0.0,"y":25.0},"pid":1,"processStartedAtMs":2,"windowId":3},"title":null}]})"},
      {"bare node", model::to_json(bare),
       R"({"actions":[],"enabled":null,"focused":null,"id":7,"label":null,"parentId":null,"pointBounds":null,"rawRole":null,"role":"unknown","settable":[],"value":null})"},
      {"full node", model::to_json(full),
       R"({"actions":["AXPress","AXShowMenu"],"enabled":true,"focused":true,"id":8,"label":"OK \"now\"","parentId":7,"pointBounds":{"height":4.0,"width":3.0,"x":1.5,"y":2.0},"rawRole":"AXButton","role":"button","settable":["AXValue"],"value":""})"},
      {"complete tree", model::to_json(tree),
       R"({"complete":true,"diff":{"added":[7],"base":null,"changed":[],"removed":[]},"nodes":[{"actions":[],"enabled":null,"focused":null,"id":7,"label":null,"parentId":null,"pointBounds":null,"rawRole":null,"role":"unknown","settable":[],"value":null}],"truncation":null})"},
      {"cut tree", model::to_json(cut),
       R"({"capped":true,"complete":false,"diff":{"added":[7],"base":4,"changed":[],"removed":[]},"kept":[3,5],"nodes":[{"actions":[],"enabled":null,"focused":null,"id":7,"label":null,"parentId":null,"pointBounds":null,"rawRole":null,"role":"unknown","settable":[],"value":null}],"offscreen":true,"truncation":{"context":"Stopped at 500 nodes","reason":"node_limit"}})"},
      {"screenshot", model::to_json(shot),
       R"({"contentRect":{"height":600.0,"width":800.0,"x":0.0,"y":25.0},"format":"webp","height":1200,"pointPixelScale":2.0,"source":"display","width":1600})"},
      {"window screenshot", model::to_json(window_shot),
       R"({"contentRect":{"height":600.0,"width":800.0,"x":0.0,"y":25.0},"fallback":"another window covers part of the window","format":"webp","height":1200,"pointPixelScale":2.0,"source":"window","width":1600})"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    EXPECT_EQ(c.value.dump(), c.want);
  }

  // Records also convert implicitly where a reply is assembled.
  json reply{{"target", model::Surface::screen()}, {"bounds", Bounds{}}};
  EXPECT_EQ(reply.dump(), R"({"bounds":{"height":0.0,"width":0.0,"x":0.0,"y":0.0},"target":{"kind":"screen"}})");
}

TEST(ModelRecords, TreeTextIsTheReplyWritersBytes) {
  model::Node odd;
  odd.id = 1ull << 60;
  odd.parent_id = 0;
  odd.role = "text_area";
  odd.raw_role = "AX\"Text\"\\Area";
  odd.label = std::string("ctl \x01\x1f\t\n\r\b\f del\x7f \u00e9\u4e2d\U0001F600 bad \xff\xc3 end");
  odd.value = "";
  odd.point_bounds = Bounds{-0.0, 1e21, std::numeric_limits<double>::quiet_NaN(), -7.25e-9};
  odd.enabled = false;
  odd.focused = false;
  odd.actions = {"AXPress", "AX\u00e9"};
  odd.settable = {"AXValue"};
  model::Node plain;
  plain.id = 2;
  plain.role = "unknown";
  plain.point_bounds = Bounds{10, 20.5, 300, 40};

  model::Tree empty;
  model::Tree mixed;
  mixed.nodes = {plain, odd, plain};
  mixed.diff = {3, {1, 2}, {4}, {5, 6}};
  model::Tree cut = mixed;
  cut.truncate(model::TruncationReason::ResponseLimit, "AX tree exceeded 768 KiB of JSON \"\xfe\"");
  cut.capped = true;
  cut.offscreen = true;
  cut.kept = {7, 9};
  model::Tree only_kept = empty;
  only_kept.kept = {1};

  for (const auto* t : {&empty, &mixed, &cut, &only_kept}) {
    std::string text = "x";
    model::write_json(text, *t);
    EXPECT_EQ(text, "x" + model::to_json(*t).dump(-1, ' ', false, json::error_handler_t::replace));
  }
}

TEST(ModelRecords, CompactNodeTextKeepsDeclarationOrderAndReplyLength) {
  model::Node n;
  n.id = 12;
  n.parent_id = 3;
  n.role = "text_field";
  n.raw_role = "AXTextField";
  n.label = "Name\n\u00e9";
  n.point_bounds = Bounds{0.25, 1e21, std::numeric_limits<double>::quiet_NaN(), 4};
  n.enabled = false;
  n.actions = {"AXConfirm"};
  n.settable = {"AXValue"};
  std::string text = "prefix";
  model::write_compact(text, n);
  EXPECT_EQ(text,
            "prefix"
            R"({"id":12,"parentId":3,"role":"text_field","rawRole":"AXTextField","label":"Name\n)"
            "\u00e9"
            R"(","value":null,"pointBounds":{"x":0.25,"y":1e+21,"width":null,"height":4.0},"enabled":false,"focused":null,"actions":["AXConfirm"],"settable":["AXValue"]})");
  // Same bytes as the reply writer, up to key order.
  EXPECT_EQ(text.size() - 6, model::to_json(n).dump().size());
  // Invalid UTF-8 in a label is written, not refused.
  n.label = std::string("bad \xff");
  std::string bad;
  model::write_compact(bad, n);
  EXPECT_NE(bad.find("bad \xef\xbf\xbd"), std::string::npos);
}

TEST(ModelRecords, CompactSizeIsTheWrittenLength) {
  model::Node bare;
  model::Node widest;  // long numbers, control characters and bad bytes everywhere
  widest.id = std::numeric_limits<std::uint64_t>::max();
  widest.parent_id = std::numeric_limits<std::uint64_t>::max();
  widest.role = std::string(3, '\x01');
  widest.raw_role = "";
  widest.label = std::string(40, '\x1f');
  widest.value = std::string(40, '\xff');
  widest.point_bounds = Bounds{-2.2250738585072014e-308, -1.7976931348623157e308, -4.9406564584124654e-324,
                               -123456789012345.6};
  widest.enabled = false;
  widest.focused = false;
  widest.actions = {"", "\n", std::string(7, '"')};
  widest.settable = {"\\", ""};
  model::Node plain = widest;
  plain.label = std::string(5000, 'a');
  plain.value.reset();
  model::Node usual;
  usual.id = 4711;
  usual.role = "button";
  usual.raw_role = "AXButton";
  usual.label = "Save";
  usual.point_bounds = Bounds{0, -0.0, 800, 1e15};
  usual.enabled = true;
  usual.focused = true;
  usual.actions = {"AXPress", "AXShowMenu"};
  for (const auto& n : {bare, widest, plain, usual}) {
    std::string text;
    model::write_compact(text, n);
    EXPECT_EQ(model::compact_size(n), text.size()) << text;
  }
}

TEST(ModelRecords, CompactPiecesMatchTheReplyWriter) {
  for (double v : {0.0, -0.0, 800.0, -3.0, 0.5, 1e15, -1e15, 999999999999999.0, 1e16, 1e21, 123.456, -7.25e-9}) {
    std::string out;
    model::compact::number(out, v);
    EXPECT_EQ(out, json(v).dump()) << v;
  }
  for (std::string s : {"", "plain text", "q\"", "back\\", "tab\t", "\u00e9t\u00e9", "del\x7f", "nul"}) {
    std::string out;
    model::compact::string(out, s);
    EXPECT_EQ(out, json(s).dump()) << s;
  }
}

TEST(ModelRecords, Pinned) {
  const Bounds outer{0, 0, 1000, 900};
  EXPECT_TRUE((Bounds{10, 900.2, 300, 0.5}.pinned(outer)));
  EXPECT_FALSE((Bounds{10, 400, 300, 0.5}.pinned(outer)));
  EXPECT_TRUE((Bounds{10, 0, 300, 1}.pinned(outer)));
  EXPECT_TRUE((Bounds{10, -5, 300, 1}.pinned(outer)));
  EXPECT_TRUE((Bounds{10, 898, 300, 1}.pinned(outer)));  // 899 >= 899
  EXPECT_FALSE((Bounds{10, 897.5, 300, 1}.pinned(outer)));
  EXPECT_TRUE((Bounds{0, 100, 1, 300}.pinned(outer)));
  EXPECT_TRUE((Bounds{999, 100, 0.5, 300}.pinned(outer)));
  EXPECT_FALSE((Bounds{500, 100, 0.5, 300}.pinned(outer)));
  EXPECT_FALSE((Bounds{0, 0, 2, 2}.pinned(outer)));
  // A hairline in the middle that is also thin the other way falls through to the width test.
  EXPECT_FALSE((Bounds{500, 400, 0.5, 0.5}.pinned(outer)));
  EXPECT_TRUE((Bounds{0, 400, 0.5, 0.5}.pinned(outer)));
  const double nan = std::numeric_limits<double>::quiet_NaN();
  EXPECT_FALSE((Bounds{nan, nan, nan, nan}.pinned(outer)));
}

TEST(ModelRecords, Truncate) {
  model::Tree t;
  t.truncate(model::TruncationReason::NodeLimit, "first");
  t.truncate(model::TruncationReason::TimeLimit, "second");
  EXPECT_FALSE(t.complete);
  ASSERT_TRUE(t.truncation);
  EXPECT_EQ(t.truncation->reason, model::TruncationReason::NodeLimit);
  EXPECT_EQ(t.truncation->context, "first");
}

TEST(ModelRecords, TextForms) {
  EXPECT_EQ(model::to_string(Bounds{0, 25, 800, 600}), "Bounds { x: 0.0, y: 25.0, width: 800.0, height: 600.0 }");
  EXPECT_EQ(fmt::format("{}", Bounds{-0.5, 1e20, 0.1, 3}), "Bounds { x: -0.5, y: 1e20, width: 0.1, height: 3.0 }");
  EXPECT_EQ(fmt::format("{}", model::Surface::window(target())),
            "Window(Target { pid: 1, process_started_at_ms: 2, window_id: 3, bounds: Bounds { x: 0.0, y: 25.0, "
            "width: 800.0, height: 600.0 } })");
  EXPECT_EQ(fmt::format("{}", model::Surface::screen()), "Screen { kind: Screen }");
  EXPECT_EQ(fmt::format("{}", model::ScreenKind::Screen), "Screen");
}

}  // namespace
