// Reading and changing the accessibility trees held in the world.
#include "state.h"

#include <algorithm>

#include "objects.h"

namespace platform::ax_tree {

const App* app_of(const world::World& w, pid_t pid) {
  const auto* p = world::find_process(w, pid);
  if (!p || p->terminated) return nullptr;
  auto it = w.accessibility.find(pid);
  return it == w.accessibility.end() ? nullptr : it->second.get();
}

App* mutable_app(world::World& w, pid_t pid) {
  if (!app_of(w, pid)) return nullptr;
  auto& slot = w.accessibility[pid];
  if (slot.use_count() > 1) slot = std::make_shared<App>(*slot);
  // The tree is owned by this world alone now, so changing it in place is safe.
  return const_cast<App*>(slot.get());
}

WindowNumber drawn_in(const App& app, Token token) {
  for (int depth = 0; token != 0 && depth < 4096; ++depth) {
    auto it = app.elements.find(token);
    if (it == app.elements.end()) return 0;
    if (it->second.window != 0) return it->second.window;
    token = it->second.parent;
  }
  return 0;
}

namespace {

// drawn_in for an element already looked up: every message asks, so its own lookup is saved.
WindowNumber drawn_from(const App& app, const Element& e) {
  if (e.window != 0) return e.window;
  return drawn_in(app, e.parent);
}

}  // namespace

const Element* live_element(const world::World& w, const App& app, pid_t pid, Token token) {
  (void)pid;
  auto it = app.elements.find(token);
  if (it == app.elements.end()) return nullptr;
  if (const auto n = drawn_from(app, it->second); n != 0 && !world::find_window(w, n)) return nullptr;
  return &it->second;
}

std::optional<Rect> global_frame(const world::World& w, const App& app, Token token) {
  auto it = app.elements.find(token);
  if (it == app.elements.end()) return std::nullopt;
  return global_frame(w, app, it->second);
}

std::optional<Rect> global_frame(const world::World& w, const App& app, const Element& e) {
  if (e.window != 0) {
    if (const auto* win = world::find_window(w, e.window)) return win->bounds;
    return std::nullopt;
  }
  if (!e.frame) return std::nullopt;
  Rect r = *e.frame;
  if (const auto n = drawn_from(app, e); n != 0) {
    if (const auto* win = world::find_window(w, n)) {
      r.x += win->bounds.x;
      r.y += win->bounds.y;
    }
  }
  return r;
}

const ax::Ref* stored(const Element& e, std::string_view name) {
  // An element holds a handful of values: a scan comparing lengths first beats the tree's ordered
  // string comparisons, and every message asks this for several names.
  if (e.attributes.size() <= 8) {
    for (const auto& [key, value] : e.attributes)
      if (std::string_view(key) == name) return &value;
    return nullptr;
  }
  auto it = e.attributes.find(name);
  return it == e.attributes.end() ? nullptr : &it->second;
}

std::string text_of(const Element& e, std::string_view name) {
  const auto* v = stored(e, name);
  if (!v) return {};
  return ax::string_utf8(*v).value_or("");
}

bool text_is(const Element& e, std::string_view name, std::string_view ascii) {
  const auto* v = stored(e, name);
  if (ax::type_of(v ? *v : nullptr) != ax::TypeId::String) return ascii.empty();
  const auto& units = static_cast<const ax::detail::StringObject&>(**v).units;
  return std::equal(units.begin(), units.end(), ascii.begin(), ascii.end(),
                    [](char16_t u, char c) { return static_cast<unsigned char>(c) < 0x80 && u == static_cast<char16_t>(c); });
}

std::optional<std::string> window_title(const world::World& w, const Element& e) {
  if (e.window == 0 || stored(e, "AXTitle") || text_of(e, "AXRole") != "AXWindow") return std::nullopt;
  const auto* win = world::find_window(w, e.window);
  if (!win) return std::nullopt;
  return win->title;
}

Token top_window(const App& app, Token token) {
  Token found = 0;
  for (int depth = 0; token != 0 && token != APP && depth < 4096; ++depth) {
    auto it = app.elements.find(token);
    if (it == app.elements.end()) break;
    if (text_of(it->second, "AXRole") == "AXWindow") found = token;
    token = it->second.parent;
  }
  return found;
}

std::vector<Token> windows(const world::World& w, const App& app) {
  std::vector<Token> out;
  for (const auto& win : w.windows) {
    for (const auto& [token, e] : app.elements) {
      if (e.window == win.number && e.parent == APP && text_of(e, "AXRole") == "AXWindow") out.push_back(token);
    }
  }
  return out;
}

Token main_window(const world::World& w, const App& app, pid_t pid) {
  // The chosen window while it is still one of the application's windows (as windows() lists
  // them), checked without listing them all: this runs after every change an observer may hear.
  if (auto it = app.elements.find(app.main); app.main != 0 && it != app.elements.end()) {
    const auto& e = it->second;
    if (e.parent == APP && e.window != 0 && world::find_window(w, e.window) && text_is(e, "AXRole", "AXWindow"))
      return app.main;
  }
  // Else the frontmost of its normal windows on screen.
  for (const auto& win : w.windows) {
    if (win.owner != pid || win.layer != world::level::NORMAL || !world::effectively_on_screen(w, win)) continue;
    for (const auto& [t, e] : app.elements)
      if (e.window == win.number && e.parent == APP && text_is(e, "AXRole", "AXWindow")) return t;
  }
  return 0;
}

Token focused_window(const world::World& w, const App& app, pid_t pid) {
  // An open modal dialog keeps the keyboard whatever window is main.
  if (const auto modal = app.knobs.modal_window; modal != 0) {
    const auto* win = world::find_window(w, modal);
    if (win && win->owner == pid && world::effectively_on_screen(w, *win))
      for (const auto& [t, e] : app.elements)
        if (e.window == modal && e.parent == APP) return t;
  }
  Token at = main_window(w, app, pid);
  if (at != 0 && at == app.resigned) return 0;
  for (int depth = 0; at != 0 && depth < 64; ++depth) {
    Token sheet = 0;
    for (auto c : app.elements.at(at).children) {
      const auto& e = app.elements.at(c);
      const auto* win = e.window != 0 ? world::find_window(w, e.window) : nullptr;
      if (win && world::effectively_on_screen(w, *win) && text_of(e, "AXRole") == "AXSheet") sheet = c;
    }
    if (sheet == 0) break;
    at = sheet;
  }
  return at;
}

void make_key(const world::World& w, App& app, pid_t pid, Token window) {
  const Token before = main_window(w, app, pid);
  app.resigned = 0;
  if (before == window) {
    app.main = window;
    return;
  }
  if (before != 0) app.window_focus[before] = app.focus;
  app.main = window;
  if (auto it = app.window_focus.find(window); it != app.window_focus.end()) {
    app.focus = live_element(w, app, pid, it->second) ? it->second : 0;
  } else if (app.focus != 0 && top_window(app, app.focus) != window) {
    app.focus = 0;
  }
}

bool hidden(const App& app) {
  if (app.knobs.enablement == sim::ax::Enablement::None) return false;
  if (!app.enabled) return true;
  return clock::now() < app.enabled_at + app.knobs.enable_delay;
}

Token take_token(App& app) { return app.next_token++; }

void remove_subtree(world::World& w, App& app, Token token) {
  auto it = app.elements.find(token);
  if (it == app.elements.end()) return;
  auto children = it->second.children;
  const auto menu = it->second.menu;
  const auto open = it->second.open_menu;
  const auto parent = it->second.parent;
  for (auto c : children) remove_subtree(w, app, c);
  if (menu) remove_subtree(w, app, menu);
  if (open) remove_subtree(w, app, open);
  it = app.elements.find(token);
  if (it == app.elements.end()) return;
  // A menu shown in a window of its own takes its window with it.
  if (it->second.window != 0 && text_of(it->second, "AXRole") == "AXMenu") world::close_window(w, it->second.window);
  app.elements.erase(it);
  if (auto p = app.elements.find(parent); p != app.elements.end()) {
    std::erase(p->second.children, token);
    if (p->second.open_menu == token) p->second.open_menu = 0;
    if (p->second.menu == token) p->second.menu = 0;
  }
  if (app.focus == token) app.focus = 0;
  if (app.main == token) app.main = 0;
  if (app.menu_bar == token) app.menu_bar = 0;
  if (app.extras_menu_bar == token) app.extras_menu_bar = 0;
}

void window_closed(world::World& w, WindowNumber window) {
  for (const auto& [pid, tree] : w.accessibility) {
    std::vector<Token> popups;
    for (const auto& [t, e] : tree->elements)
      if (e.open_menu != 0 && drawn_in(*tree, t) == window) popups.push_back(t);
    if (popups.empty()) continue;
    App* app = mutable_app(w, pid);
    if (!app) continue;
    for (auto t : popups)
      if (auto it = app->elements.find(t); it != app->elements.end() && it->second.open_menu != 0)
        remove_subtree(w, *app, it->second.open_menu);
  }
}

Token copy_subtree(App& app, Token from, Token parent) {
  Element e = app.elements.at(from);
  const auto children = e.children;
  e.token = take_token(app);
  e.parent = parent;
  e.children.clear();
  e.open_menu = 0;
  e.menu = 0;
  const Token t = e.token;
  app.elements.emplace(t, std::move(e));
  for (auto c : children) {
    const auto copied = copy_subtree(app, c, t);
    app.elements.at(t).children.push_back(copied);
  }
  return t;
}

}  // namespace platform::ax_tree
