// Reading the accessibility keys of a scene into the world's trees.
#include "scene_tree.h"

#include <fmt/format.h>

#include <algorithm>
#include <initializer_list>
#include <map>
#include <set>

#include "../scene/pointer.h"
#include "state.h"

namespace platform::ax_tree {
namespace {

using nlohmann::json;

struct Refused {
  Refusal r;
};

using scene_pointer::child;
using scene_pointer::type_name;

[[noreturn]] void refuse(const std::string& place, std::string what) { throw Refused{{place, std::move(what)}}; }

const std::initializer_list<std::string_view> ELEMENT_KEYS = {
    "role",     "subrole",  "title",  "description", "identifier", "value",      "frame",    "enabled",
    "focused",  "selected", "actions", "settable",   "visible_range", "window", "searchable", "children",
    "attributes"};

// Where an element is read: its application, its parent, and the window it is drawn in.
struct Context {
  world::World& w;
  pid_t pid;
  App& app;
  // Windows named by "window" keys, for the checks at the end.
  std::vector<std::pair<WindowNumber, std::string>>* claims;
};

std::string string_member(const json& v, const std::string& at, std::string_view key) {
  auto it = v.find(key);
  if (it == v.end()) return {};
  if (!it->is_string()) refuse(child(at, key), fmt::format("expected a string, found {}", type_name(*it)));
  return it->get<std::string>();
}

std::optional<bool> bool_member(const json& v, const std::string& at, std::string_view key) {
  auto it = v.find(key);
  if (it == v.end()) return std::nullopt;
  if (!it->is_boolean()) refuse(child(at, key), fmt::format("expected true or false, found {}", type_name(*it)));
  return it->get<bool>();
}

std::vector<std::string> names_member(const json& v, const std::string& at, std::string_view key) {
  std::vector<std::string> out;
  auto it = v.find(key);
  if (it == v.end()) return out;
  if (!it->is_array()) refuse(child(at, key), fmt::format("expected an array of names, found {}", type_name(*it)));
  for (std::size_t i = 0; i < it->size(); ++i) {
    const auto& n = (*it)[i];
    if (!n.is_string() || n.get<std::string>().empty())
      refuse(child(child(at, key), i), "expected a name");
    out.push_back(n.get<std::string>());
  }
  return out;
}

std::optional<Rect> rect_member(const json& v, const std::string& at, std::string_view key) {
  auto it = v.find(key);
  if (it == v.end()) return std::nullopt;
  if (!it->is_array() || it->size() != 4 || !std::all_of(it->begin(), it->end(), [](const json& n) { return n.is_number(); }))
    refuse(child(at, key), "expected [x, y, width, height] as four numbers");
  Rect r{(*it)[0].get<double>(), (*it)[1].get<double>(), (*it)[2].get<double>(), (*it)[3].get<double>()};
  if (r.width < 0 || r.height < 0) refuse(child(at, key), "width and height must not be negative");
  return r;
}

ax::Ref scalar(const json& v, const std::string& at) {
  if (v.is_string()) return ax::string(v.get<std::string>());
  if (v.is_boolean()) return ax::boolean(v.get<bool>());
  if (v.is_number_integer()) {
    if (v.is_number_unsigned() && v.get<std::uint64_t>() > static_cast<std::uint64_t>(INT64_MAX))
      return ax::number(static_cast<double>(v.get<std::uint64_t>()));
    return ax::number(v.get<std::int64_t>());
  }
  if (v.is_number()) return ax::number(v.get<double>());
  refuse(at, fmt::format("expected a string, a number or a boolean, found {}", type_name(v)));
}

// Replaces "{i}" in every text and moves every frame by `dx`, `dy`.
json repeated(const json& v, const std::string& i, double dx, double dy, bool frame_key = false) {
  if (v.is_string()) {
    std::string s = v.get<std::string>();
    for (std::size_t p = s.find("{i}"); p != std::string::npos; p = s.find("{i}", p + i.size())) s.replace(p, 3, i);
    return s;
  }
  if (v.is_array()) {
    if (frame_key && v.size() == 4 && v[0].is_number() && v[1].is_number()) {
      json out = v;
      out[0] = v[0].get<double>() + dx;
      out[1] = v[1].get<double>() + dy;
      return out;
    }
    json out = json::array();
    for (const auto& e : v) out.push_back(repeated(e, i, dx, dy));
    return out;
  }
  if (v.is_object()) {
    json out = json::object();
    for (auto& [k, e] : v.items()) out[k] = repeated(e, i, dx, dy, k == "frame");
    return out;
  }
  return v;
}

Token read_element(Context& c, const json& v, const std::string& at, Token parent, WindowNumber container,
                   const json* defaults = nullptr);

// The entries of a "children" list, repetitions expanded.
std::vector<Token> read_children(Context& c, const json& list, const std::string& at, Token parent,
                                 WindowNumber container) {
  std::vector<Token> out;
  if (!list.is_array()) refuse(at, fmt::format("expected an array, found {}", type_name(list)));
  for (std::size_t i = 0; i < list.size(); ++i) {
    const auto place = child(at, i);
    const auto& e = list[i];
    if (e.is_object() && e.contains("repeat")) {
      for (auto& [k, _] : e.items())
        if (k != "repeat" && k != "step" && k != "element") refuse(child(place, k), "unknown key");
      const auto& n = e["repeat"];
      if (!n.is_number_unsigned() || n.get<std::uint64_t>() < 1 || n.get<std::uint64_t>() > 10000)
        refuse(child(place, "repeat"), "expected a count from 1 to 10000");
      double dx = 0, dy = 0;
      if (auto s = e.find("step"); s != e.end()) {
        if (!s->is_array() || s->size() != 2 || !(*s)[0].is_number() || !(*s)[1].is_number())
          refuse(child(place, "step"), "expected [dx, dy] as two numbers");
        dx = (*s)[0].get<double>();
        dy = (*s)[1].get<double>();
      }
      auto el = e.find("element");
      if (el == e.end()) refuse(child(place, "element"), "missing: expected the element to repeat");
      for (std::uint64_t k = 1; k <= n.get<std::uint64_t>(); ++k) {
        const auto copy = repeated(*el, std::to_string(k), dx * static_cast<double>(k - 1), dy * static_cast<double>(k - 1));
        if (auto t = read_element(c, copy, child(place, "element"), parent, container)) out.push_back(t);
      }
      continue;
    }
    if (auto t = read_element(c, e, place, parent, container)) out.push_back(t);
  }
  return out;
}

// Returns 0 for a pop-up button's menu, which is kept aside rather than listed.
Token read_element(Context& c, const json& v, const std::string& at, Token parent, WindowNumber container,
                   const json* defaults) {
  if (!v.is_object()) refuse(at, fmt::format("expected an object, found {}", type_name(v)));
  for (auto& [key, _] : v.items())
    if (std::find(ELEMENT_KEYS.begin(), ELEMENT_KEYS.end(), key) == ELEMENT_KEYS.end()) refuse(child(at, key), "unknown key");
  Element e;
  e.token = take_token(c.app);
  e.parent = parent;
  auto role = string_member(v, at, "role");
  if (role.empty() && defaults) role = (*defaults)["role"].get<std::string>();
  if (role.empty()) refuse(child(at, "role"), "missing: every element needs a role");
  e.attributes["AXRole"] = ax::string(role);
  for (auto [key, name] : {std::pair{"subrole", "AXSubrole"}, {"title", "AXTitle"}, {"description", "AXDescription"},
                           {"identifier", "AXIdentifier"}}) {
    if (v.contains(key)) e.attributes[name] = ax::string(string_member(v, at, key));
    else if (defaults && defaults->contains(key)) e.attributes[name] = ax::string((*defaults)[key].get<std::string>());
  }
  if (auto it = v.find("value"); it != v.end()) e.attributes["AXValue"] = scalar(*it, child(at, "value"));
  e.attributes["AXEnabled"] = ax::boolean(bool_member(v, at, "enabled").value_or(true));
  if (auto s = bool_member(v, at, "selected")) e.attributes["AXSelected"] = ax::boolean(*s);
  else if (role == "AXMenuBarItem") e.attributes["AXSelected"] = ax::boolean(false);
  // Further stored attributes under their platform names, e.g. a menu item's key equivalent.
  if (auto it = v.find("attributes"); it != v.end()) {
    if (!it->is_object()) refuse(child(at, "attributes"), fmt::format("expected an object, found {}", type_name(*it)));
    for (auto& [name, value] : it->items()) {
      if (name.empty()) refuse(child(at, "attributes"), "expected attribute names");
      e.attributes[name] = scalar(value, child(child(at, "attributes"), name));
    }
  }
  e.actions = names_member(v, at, "actions");
  e.settable = names_member(v, at, "settable");
  e.searchable = bool_member(v, at, "searchable");
  if (auto it = v.find("visible_range"); it != v.end()) {
    if (!it->is_array() || it->size() != 2 || !(*it)[0].is_number_unsigned() || !(*it)[1].is_number_unsigned())
      refuse(child(at, "visible_range"), "expected [location, length] as two whole numbers");
    e.attributes["AXVisibleCharacterRange"] =
        ax::value(ax::Range{(*it)[0].get<std::int64_t>(), (*it)[1].get<std::int64_t>()});
  }
  if (auto it = v.find("window"); it != v.end()) {
    if (!it->is_number_unsigned() || it->get<std::uint64_t>() == 0 || it->get<std::uint64_t>() > 0xFFFFFFFF)
      refuse(child(at, "window"), "expected a window number");
    if (defaults) refuse(child(at, "window"), "a window's tree is drawn as that window");
    e.window = static_cast<WindowNumber>(it->get<std::uint64_t>());
    c.claims->emplace_back(e.window, child(at, "window"));
  }
  if (defaults) e.window = container;
  auto frame = rect_member(v, at, "frame");
  if (defaults && frame) {
    const auto* win = world::find_window(c.w, container);
    if (win && !(*frame == win->bounds)) refuse(child(at, "frame"), "a window's tree takes the window's bounds");
    frame.reset();
  }
  const WindowNumber inside = e.window != 0 ? e.window : container;
  if (frame && e.window == 0 && inside != 0) {
    if (const auto* win = world::find_window(c.w, inside)) {
      frame->x -= win->bounds.x;
      frame->y -= win->bounds.y;
    }
  }
  e.frame = frame;
  if (defaults) e.actions.insert(e.actions.begin(), "AXRaise");
  const Token token = e.token;
  if (auto f = bool_member(v, at, "focused"); f && *f) {
    if (c.app.focus != 0) refuse(child(at, "focused"), "only one element of an application can hold the keyboard focus");
    c.app.focus = token;
  }
  const auto parent_role = parent ? text_of(c.app.elements.at(parent), "AXRole") : std::string();
  c.app.elements.emplace(token, std::move(e));
  if (auto it = v.find("children"); it != v.end()) {
    // Frames of a window-less menu are laid out when it opens, so children read here keep theirs.
    auto kids = read_children(c, *it, child(at, "children"), token, inside);
    c.app.elements.at(token).children = std::move(kids);
  }
  if (role == "AXMenu" && parent_role == "AXPopUpButton") {
    auto& p = c.app.elements.at(parent);
    if (p.menu != 0) refuse(at, "a pop-up button has one menu");
    p.menu = token;
    return 0;
  }
  return token;
}

std::shared_ptr<App> new_app(const world::Process& p) {
  auto app = std::make_shared<App>();
  Element e;
  e.token = APP;
  e.attributes["AXRole"] = ax::string("AXApplication");
  e.attributes["AXTitle"] = ax::string(p.name);
  app->elements.emplace(APP, std::move(e));
  return app;
}

Token new_window_element(App& app, const world::Window& win) {
  Element e;
  e.token = take_token(app);
  e.parent = APP;
  e.window = win.number;
  e.attributes["AXRole"] = ax::string("AXWindow");
  e.attributes["AXEnabled"] = ax::boolean(true);
  e.actions = {"AXRaise"};
  const Token t = e.token;
  app.elements.emplace(t, std::move(e));
  return t;
}

// A menu bar ("AXMenuBar") whose items without a frame are laid out from the left.
Token read_menu_bar(Context& c, const json& list, const std::string& at, bool extras) {
  Element bar;
  bar.token = take_token(c.app);
  bar.parent = APP;
  bar.attributes["AXRole"] = ax::string("AXMenuBar");
  bar.attributes["AXEnabled"] = ax::boolean(true);
  const auto* d = world::main_display(c.w);
  const double width = d ? d->bounds.width : 1440;
  bar.frame = Rect{0, 0, width, 24};
  const Token t = bar.token;
  c.app.elements.emplace(t, std::move(bar));
  auto items = read_children(c, list, at, t, 0);
  double x = extras ? width : 8;
  for (auto item : items) {
    auto& e = c.app.elements.at(item);
    if (e.frame) continue;
    const double wdt = 14 + 7.0 * static_cast<double>(text_of(e, "AXTitle").size());
    if (extras) {
      x -= wdt;
      e.frame = Rect{x, 0, wdt, 24};
    } else {
      e.frame = Rect{x, 0, wdt, 24};
      x += wdt;
    }
  }
  c.app.elements.at(t).children = std::move(items);
  return t;
}

}  // namespace

std::optional<Refusal> read_scene(const json& root, const std::vector<WindowNumber>& numbers, world::World& w) {
  std::map<pid_t, std::shared_ptr<App>> apps;
  for (const auto& p : w.processes)
    if (p.app) apps[p.pid] = new_app(p);
  std::vector<std::pair<WindowNumber, std::string>> claims;
  std::set<WindowNumber> drawn;  // windows with an element of their own tree
  try {
    const json empty = json::array();
    const json& wins = root.contains("windows") ? root["windows"] : empty;
    for (std::size_t i = 0; i < wins.size() && i < numbers.size(); ++i) {
      const auto at = child("/windows", i);
      const auto* win = world::find_window(w, numbers[i]);
      if (!win) continue;
      auto it = apps.find(win->owner);
      const json* tree = wins[i].contains("tree") ? &wins[i]["tree"] : nullptr;
      if (it == apps.end()) {
        if (tree && !tree->is_null()) refuse(child(at, "tree"), "only applications have accessibility trees");
        continue;
      }
      App& app = *it->second;
      if (!tree) {
        new_window_element(app, *win);
        drawn.insert(win->number);
        continue;
      }
      if (tree->is_null()) continue;
      Context c{w, win->owner, app, &claims};
      // A window's title is the window's own unless the tree says otherwise (attributes.cpp).
      const json defaults = {{"role", "AXWindow"}};
      const auto t = read_element(c, *tree, child(at, "tree"), APP, win->number, &defaults);
      (void)t;
      drawn.insert(win->number);
    }
    const json& list = root.contains("applications") ? root["applications"] : empty;
    for (std::size_t i = 0; i < list.size() && i < w.processes.size(); ++i) {
      const auto at = child("/applications", i);
      const auto& a = list[i];
      const auto& p = w.processes[i];
      auto it = apps.find(p.pid);
      const bool has_keys = a.contains("menu_bar") || a.contains("children") || a.contains("extras_menu_bar");
      if (it == apps.end()) {
        if (has_keys) refuse(at, "only applications (\"app\": true) have accessibility trees");
        continue;
      }
      Context c{w, p.pid, *it->second, &claims};
      if (a.contains("menu_bar")) c.app.menu_bar = read_menu_bar(c, a["menu_bar"], child(at, "menu_bar"), false);
      if (a.contains("extras_menu_bar"))
        c.app.extras_menu_bar = read_menu_bar(c, a["extras_menu_bar"], child(at, "extras_menu_bar"), true);
      if (a.contains("children")) {
        auto kids = read_children(c, a["children"], child(at, "children"), APP, 0);
        c.app.elements.at(APP).children = std::move(kids);
      }
    }
    std::set<WindowNumber> claimed;
    for (const auto& [n, place] : claims) {
      const auto* win = world::find_window(w, n);
      if (!win) refuse(place, fmt::format("no window {}", n));
      if (drawn.contains(n) || !claimed.insert(n).second)
        refuse(place, fmt::format("window {} already has an accessibility element (give it \"tree\": null)", n));
    }
    for (const auto& [n, place] : claims) {
      const auto* win = world::find_window(w, n);
      auto it = apps.find(win->owner);
      bool mine = false;
      if (it != apps.end())
        for (auto& [t, e] : it->second->elements) mine = mine || e.window == n;
      if (!mine) refuse(place, fmt::format("window {} belongs to another application", n));
    }
  } catch (const Refused& r) {
    return r.r;
  }
  for (auto& [pid, app] : apps) w.accessibility[pid] = std::move(app);
  return std::nullopt;
}

std::expected<Token, Refusal> add_element(world::World& w, pid_t pid, Token parent, const json& element) {
  App* app = mutable_app(w, pid);
  if (!app) return std::unexpected(Refusal{"", fmt::format("no application with pid {}", pid)});
  if (!app->elements.contains(parent)) return std::unexpected(Refusal{"", fmt::format("no element {}", parent)});
  // Read into a copy, so that a refusal leaves the tree as it was.
  App copy = *app;
  std::vector<std::pair<WindowNumber, std::string>> claims;
  Context c{w, pid, copy, &claims};
  try {
    const auto t = read_element(c, element, "", parent, drawn_in(copy, parent));
    if (t == 0) {
      *app = std::move(copy);
      return app->elements.at(parent).menu;
    }
    copy.elements.at(parent).children.push_back(t);
    for (const auto& [n, place] : claims)
      if (!world::find_window(w, n)) return std::unexpected(Refusal{place, fmt::format("no window {}", n)});
    *app = std::move(copy);
    return t;
  } catch (const Refused& r) {
    return std::unexpected(r.r);
  }
}

std::optional<Refusal> add_application(world::World& w, pid_t pid, const json& menu_bar) {
  const auto* p = world::find_process(w, pid);
  if (!p) return Refusal{"", fmt::format("no application with pid {}", pid)};
  auto app = new_app(*p);
  std::vector<std::pair<WindowNumber, std::string>> claims;
  Context c{w, pid, *app, &claims};
  try {
    if (!menu_bar.is_null()) app->menu_bar = read_menu_bar(c, menu_bar, "/menu_bar", false);
  } catch (const Refused& r) {
    return r.r;
  }
  w.accessibility[pid] = std::move(app);
  return std::nullopt;
}

std::optional<Refusal> add_window_element(world::World& w, WindowNumber number, const json& tree) {
  const auto* win = world::find_window(w, number);
  if (!win) return Refusal{"", fmt::format("no window {}", number)};
  App* app = mutable_app(w, win->owner);
  if (!app) return Refusal{"", fmt::format("no application with pid {}", win->owner)};
  App copy = *app;
  if (tree.is_null()) {
    new_window_element(copy, *win);
  } else {
    std::vector<std::pair<WindowNumber, std::string>> claims;
    Context c{w, win->owner, copy, &claims};
    try {
      const json defaults = {{"role", "AXWindow"}};
      read_element(c, tree, "/tree", APP, number, &defaults);
    } catch (const Refused& r) {
      return r.r;
    }
  }
  *app = std::move(copy);
  return std::nullopt;
}

void populate(world::World& w) {
  for (const auto& p : w.processes) {
    if (!p.app || w.accessibility.contains(p.pid)) continue;
    auto app = new_app(p);
    for (const auto& win : w.windows)
      if (win.owner == p.pid) new_window_element(*app, win);
    w.accessibility[p.pid] = std::move(app);
  }
}

}  // namespace platform::ax_tree
