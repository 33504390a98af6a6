// Scene trees: the tree keys, their refusals, and the default desktop's trees.
#include <gtest/gtest.h>

#include <functional>
#include <nlohmann/json.hpp>

#include "platform/ax.h"
#include "platform/scene.h"
#include "platform/world.h"

namespace platform {
namespace {

using nlohmann::json;
namespace sim = platform::sim::ax;

std::string scene(const std::string& applications, const std::string& windows) {
  return R"({"displays": [{"bounds": [0, 0, 1000, 800]}], "applications": [)" + applications + R"(], "windows": [)" +
         windows + "]}";
}

// Every node of a tree op's answer, depth first.
void each(const json& node, const std::function<void(const json&)>& f) {
  f(node);
  if (node.contains("children"))
    for (const auto& c : node["children"]) each(c, f);
}

const json* first(const json& node, const std::function<bool(const json&)>& pred) {
  if (pred(node)) return &node;
  if (node.contains("children"))
    for (const auto& c : node["children"])
      if (const auto* f = first(c, pred)) return f;
  return nullptr;
}

int count(const json& node, const std::function<bool(const json&)>& pred) {
  int n = 0;
  each(node, [&](const json& x) { n += pred(x) ? 1 : 0; });
  return n;
}

auto role_is(std::string role) {
  return [role](const json& n) { return n.value("role", "") == role; };
}
auto titled(std::string role, std::string title) {
  return [role, title](const json& n) { return n.value("role", "") == role && n.value("title", "") == title; };
}

TEST(SceneTree, RefusesMalformedTreesWithThePlace) {
  const std::string app = R"({"name": "A", "bundle_id": "a"})";
  const struct {
    std::string apps, windows, message;
  } cases[] = {
      {app, R"({"owner": "a", "bounds": [0, 0, 10, 10], "tree": {"role": "AXWindow", "colour": 1}})",
       "t.json: /windows/0/tree/colour: unknown key"},
      {app, R"({"owner": "a", "bounds": [0, 0, 10, 10], "tree": {"children": [{"title": "x"}]}})",
       "t.json: /windows/0/tree/children/0/role: missing: every element needs a role"},
      {app, R"({"owner": "a", "bounds": [0, 0, 10, 10], "tree": {"children": [{"role": "AXButton", "value": [1]}]}})",
       "t.json: /windows/0/tree/children/0/value: expected a string, a number or a boolean, found an array"},
      {app, R"({"owner": "a", "bounds": [0, 0, 10, 10], "tree": {"children": [{"role": "AXButton", "actions": "AXPress"}]}})",
       "t.json: /windows/0/tree/children/0/actions: expected an array of names, found a string"},
      {app, R"({"owner": "a", "bounds": [0, 0, 10, 10], "tree": {"children": [{"role": "AXTextArea", "focused": true}, {"role": "AXTextField", "focused": true}]}})",
       "t.json: /windows/0/tree/children/1/focused: only one element of an application can hold the keyboard focus"},
      {app, R"({"owner": "a", "bounds": [0, 0, 10, 10], "tree": {"frame": [1, 1, 5, 5]}})",
       "t.json: /windows/0/tree/frame: a window's tree takes the window's bounds"},
      {app, R"({"owner": "a", "number": 5, "bounds": [0, 0, 10, 10]}, {"owner": "a", "bounds": [0, 0, 10, 10], "tree": {"children": [{"role": "AXSheet", "window": 5}]}})",
       "t.json: /windows/1/tree/children/0/window: window 5 already has an accessibility element (give it \"tree\": null)"},
      {app, R"({"owner": "a", "bounds": [0, 0, 10, 10], "tree": {"children": [{"role": "AXSheet", "window": 9}]}})",
       "t.json: /windows/0/tree/children/0/window: no window 9"},
      {app + R"(, {"name": "B"})", R"({"owner": "B", "number": 5, "bounds": [0, 0, 10, 10], "tree": null}, {"owner": "a", "bounds": [0, 0, 10, 10], "tree": {"children": [{"role": "AXSheet", "window": 5}]}})",
       "t.json: /windows/1/tree/children/0/window: window 5 belongs to another application"},
      {R"({"name": "H", "app": false})", R"({"owner": "H", "bounds": [0, 0, 10, 10], "tree": {}})",
       "t.json: /windows/0/tree: only applications have accessibility trees"},
      {R"({"name": "A", "menu_bar": [{"role": "AXMenuBarItem", "visible_range": [1]}]})", "",
       "t.json: /applications/0/menu_bar/0/visible_range: expected [location, length] as two whole numbers"},
      {R"({"name": "A", "children": [{"repeat": 0, "element": {"role": "AXButton"}}]})", "",
       "t.json: /applications/0/children/0/repeat: expected a count from 1 to 10000"},
      {R"({"name": "A", "children": [{"repeat": 2, "element": {"role": "AXButton", "tilte": "{i}"}}]})", "",
       "t.json: /applications/0/children/0/element/tilte: unknown key"},
      {R"({"name": "A", "extras_menu_bar": {"role": "AXMenuBarItem"}})", "",
       "t.json: /applications/0/extras_menu_bar: expected an array, found an object"},
      {R"({"name": "A", "menu_bar": [{"role": "AXMenuBarItem", "attributes": ["AXMenuItemCmdChar"]}]})", "",
       "t.json: /applications/0/menu_bar/0/attributes: expected an object, found an array"},
      {R"({"name": "A", "menu_bar": [{"role": "AXMenuBarItem", "attributes": {"AXMenuItemCmdChar": null}}]})", "",
       "t.json: /applications/0/menu_bar/0/attributes/AXMenuItemCmdChar: expected a string, a number or a boolean, found null"},
  };
  for (const auto& c : cases) {
    auto w = scene::parse(scene(c.apps, c.windows), "t.json");
    ASSERT_FALSE(w) << c.message;
    EXPECT_EQ(w.error(), c.message);
  }
}

class Trees : public ::testing::Test {
 protected:
  void TearDown() override { world::reset(); }
  void install(const std::string& text) {
    auto w = scene::parse(text, "t.json");
    ASSERT_TRUE(w) << w.error();
    world::install(std::move(*w));
  }
};

TEST_F(Trees, WindowDefaultsNullTreesPanelsAndRepetitions) {
  install(scene(R"({"name": "A", "bundle_id": "a", "pid": 10000500,
                    "menu_bar": [{"role": "AXMenuBarItem", "title": "File"}],
                    "children": [{"role": "AXList", "window": 12, "children": [{"repeat": 3, "step": [10, 0],
                                  "element": {"role": "AXDockItem", "title": "Item {i}", "frame": [100, 700, 8, 8]}}]}]})",
                R"({"owner": "a", "number": 10, "title": "Doc", "bounds": [100, 50, 400, 300],
                    "tree": {"subrole": "AXStandardWindow", "children": [{"role": "AXButton", "title": "OK", "frame": [110, 60, 40, 20]},
                             {"role": "AXSheet", "window": 11}]}},
                   {"owner": "a", "number": 11, "title": "Sheet", "bounds": [150, 80, 200, 100], "tree": null},
                   {"owner": "a", "number": 12, "bounds": [0, 690, 1000, 30], "tree": null},
                   {"owner": "a", "number": 13, "title": "Plain", "bounds": [0, 0, 50, 50]})"));
  auto doc = sim::tree_json(10);
  ASSERT_TRUE(doc) << doc.error();
  EXPECT_EQ(*doc, (json{{"role", "AXWindow"}, {"subrole", "AXStandardWindow"}, {"title", "Doc"},
                        {"frame", {100, 50, 400, 300}}, {"enabled", true}, {"actions", {"AXRaise"}},
                        {"children",
                         {{{"role", "AXButton"}, {"title", "OK"}, {"frame", {110, 60, 40, 20}}, {"enabled", true}},
                          {{"role", "AXSheet"}, {"frame", {150, 80, 200, 100}}, {"enabled", true}}}}}));
  // A sheet drawn in a window of its own answers for that window; a plain window is an empty AXWindow.
  EXPECT_EQ(sim::tree_json(11)->at("role"), "AXSheet");
  EXPECT_EQ(*sim::tree_json(13), (json{{"role", "AXWindow"}, {"title", "Plain"}, {"frame", {0, 0, 50, 50}},
                                       {"enabled", true}, {"actions", {"AXRaise"}}}));
  auto app = sim::tree_json_of_app(10000500);
  ASSERT_TRUE(app);
  // Menu bar first, then the windows front to back, then the other children.
  std::vector<std::string> roles;
  for (const auto& c : (*app)["children"]) roles.push_back(c["role"]);
  EXPECT_EQ(roles, (std::vector<std::string>{"AXMenuBar", "AXWindow", "AXWindow", "AXList"}));
  const auto& items = (*app)["children"][3]["children"];
  ASSERT_EQ(items.size(), 3u);
  EXPECT_EQ(items[2]["title"], "Item 3");
  EXPECT_EQ(items[2]["frame"], (json{120, 700, 8, 8}));
  EXPECT_EQ((*app)["children"][0]["children"][0]["selected"], false);
}

TEST_F(Trees, NullTreeMeansNoElement) {
  install(scene(R"({"name": "A"})", R"({"owner": "A", "number": 10, "bounds": [0, 0, 10, 10], "tree": null})"));
  EXPECT_EQ(sim::tree_json(10).error(), "Window 10 has no accessibility element.");
  EXPECT_EQ(sim::tree_json(99).error(), "There is no window 99.");
}

// ---- the default desktop ----

class DefaultDesktop : public ::testing::Test {
 protected:
  void SetUp() override { world::reset(); }
  static WindowNumber window(const std::string& title) {
    return world::read([&](const world::World& w) {
      for (auto& x : w.windows)
        if (x.title == title) return x.number;
      return WindowNumber{0};
    });
  }
  static pid_t pid(const std::string& bundle) {
    return world::read([&](const world::World& w) {
      for (auto& p : w.processes)
        if (p.bundle_id == bundle) return p.pid;
      return pid_t{0};
    });
  }
  static json tree(WindowNumber n) {
    auto t = sim::tree_json(n);
    EXPECT_TRUE(t) << t.error();
    return t.value_or(json::object());
  }
};

TEST_F(DefaultDesktop, TextEditWindow) {
  const auto t = tree(window("Untitled"));
  EXPECT_EQ(t["title"], "Untitled");
  EXPECT_EQ(t["frame"], (json{160, 120, 640, 480}));
  for (const char* sub : {"AXCloseButton", "AXMinimizeButton", "AXZoomButton"})
    EXPECT_TRUE(first(t, [&](const json& n) { return n.value("role", "") == "AXButton" && n.value("subrole", "") == sub; })) << sub;
  const auto* area = first(t, role_is("AXTextArea"));
  ASSERT_TRUE(area);
  EXPECT_EQ((*area)["focused"], true);
  EXPECT_EQ((*area)["settable"], (json{"AXValue"}));
  EXPECT_TRUE((*area)["value"].get<std::string>().starts_with("Hello"));
  EXPECT_EQ(count(t, [](const json& n) { return n.value("focused", false); }), 1);
  const auto* wrap = first(t, titled("AXCheckBox", "Wrap"));
  ASSERT_TRUE(wrap);
  EXPECT_EQ((*wrap)["value"], 1);
  EXPECT_EQ((*wrap)["actions"], (json{"AXPress"}));
  const auto* font = first(t, titled("AXPopUpButton", "Font"));
  ASSERT_TRUE(font);
  EXPECT_EQ((*font)["value"], "Helvetica");
  EXPECT_EQ((*font)["actions"], (json{"AXPress", "AXShowMenu"}));
  EXPECT_EQ(sim::focused_window(pid("com.apple.TextEdit")), window("Untitled"));
}

TEST_F(DefaultDesktop, SafariWebAreaIsLargeWithLinksFarBelow) {
  const auto t = tree(window("Start Page"));
  EXPECT_TRUE(first(t, role_is("AXTextField")));
  const auto* web = first(t, role_is("AXWebArea"));
  ASSERT_TRUE(web);
  const int nodes = count(*web, [](const json&) { return true; });
  EXPECT_GE(nodes, 300);
  EXPECT_LE(nodes, 450);
  EXPECT_GE(count(*web, role_is("AXLink")), 100);
  EXPECT_GE(count(*web, role_is("AXHeading")), 2);
  EXPECT_TRUE(first(*web, titled("AXButton", "Search")));
  EXPECT_TRUE(first(*web, [](const json& n) { return n.value("subrole", "") == "AXSearchField"; }));
  // Wholly more than a quarter of the window's height below its bottom edge.
  const double bottom = 60 + 720, quarter = 720 / 4.0;
  EXPECT_GE(count(*web, [&](const json& n) { return n.value("role", "") == "AXLink" && n["frame"][1].get<double>() > bottom + quarter; }), 20);
}

TEST_F(DefaultDesktop, FinderOutlineDesktopAndDock) {
  const auto t = tree(window("Downloads"));
  const auto* scroll = first(t, [](const json& n) { return n.value("role", "") == "AXScrollArea" && first(n, role_is("AXOutline")); });
  ASSERT_TRUE(scroll);
  const auto* outline = first(*scroll, role_is("AXOutline"));
  EXPECT_GE(count(*outline, role_is("AXRow")), 30);
  EXPECT_GT((*outline)["frame"][3].get<double>(), (*scroll)["frame"][3].get<double>());
  EXPECT_TRUE(first(*outline, [](const json& n) { return n.value("value", json()) == "Report 30.pdf"; }));

  const auto finder = sim::tree_json_of_app(pid("com.apple.finder"));
  ASSERT_TRUE(finder);
  const auto* desktop = first(*finder, [](const json& n) { return n.value("description", "") == "desktop"; });
  ASSERT_TRUE(desktop);
  EXPECT_EQ((*desktop)["role"], "AXScrollArea");

  const auto dock = sim::tree_json_of_app(pid("com.apple.dock"));
  ASSERT_TRUE(dock);
  const auto* list = first(*dock, role_is("AXList"));
  ASSERT_TRUE(list);
  EXPECT_GE(count(*list, role_is("AXDockItem")), 6);
  EXPECT_EQ(tree(window("Dock"))["role"], "AXList");
}

TEST_F(DefaultDesktop, NotesTerminalAndFirefox) {
  const auto notes = tree(window("Notes"));
  EXPECT_EQ(first(notes, role_is("AXTextArea"))->value("focused", false), true);
  EXPECT_GE(count(notes, role_is("AXRow")), 3);
  const auto terminal = tree(window("person — -zsh — 80×24"));
  EXPECT_NE((*first(terminal, role_is("AXTextArea")))["value"].get<std::string>().find("% "), std::string::npos);

  const auto settings = window("Settings");
  ASSERT_NE(settings, 0u);
  const auto [owner, last_normal, safari] = world::read([&](const world::World& w) {
    WindowNumber last = 0;
    Rect s{};
    for (auto& x : w.windows) {
      if (x.layer == world::level::NORMAL) last = x.number;
      if (x.title == "Start Page") s = x.bounds;
    }
    return std::tuple{world::find_window(w, settings)->owner, last, s};
  });
  EXPECT_EQ(owner, pid("org.mozilla.firefox"));
  EXPECT_EQ(last_normal, settings) << "behind every other window";
  const auto firefox = tree(settings);
  const auto f = firefox["frame"];
  EXPECT_TRUE(f[0] >= safari.x && f[1] >= safari.y && f[0].get<double>() + f[2].get<double>() <= safari.x + safari.width &&
              f[1].get<double>() + f[3].get<double>() <= safari.y + safari.height);
  const auto* font = first(firefox, titled("AXPopUpButton", "Default font"));
  ASSERT_TRUE(font);
  EXPECT_EQ((*font)["value"], "Times");
}

TEST_F(DefaultDesktop, EveryApplicationHasItsMenuBar) {
  for (const char* bundle : {"com.apple.finder", "com.apple.TextEdit", "com.apple.Safari", "com.apple.Notes", "com.apple.Terminal",
                             "org.mozilla.firefox"}) {
    const auto app = sim::tree_json_of_app(pid(bundle));
    ASSERT_TRUE(app) << bundle;
    const auto name = (*app)["title"].get<std::string>();
    const auto& bar = (*app)["children"][0];
    ASSERT_EQ(bar["role"], "AXMenuBar") << bundle;
    std::vector<std::string> titles;
    for (const auto& item : bar["children"]) {
      titles.push_back(item["title"]);
      EXPECT_EQ(item["selected"], false);
      EXPECT_EQ(item["children"][0]["role"], "AXMenu");
    }
    EXPECT_EQ(titles, (std::vector<std::string>{"Apple", name, "File", "Edit"})) << bundle;
    EXPECT_TRUE(first(bar["children"][0], titled("AXMenuItem", "Log Out person…")));
    EXPECT_TRUE(first(bar["children"][1], titled("AXMenuItem", "Quit " + name)));
  }
}

}  // namespace
}  // namespace platform
