// The notifications of the one world: after every change, whoever made it, the accessibility
// state and the window list are compared with what they were before, and each difference is
// posted as the platform's notification. Trees are shared between states until changed, so an
// application whose tree did not change is passed over by comparing pointers.
#include <algorithm>
#include <map>
#include <set>
#include <mutex>
#include <vector>

#include "objects.h"
#include "observers.h"
#include "platform/world.h"
#include "sim_state.h"
#include "state.h"

namespace platform::sim::ax::noticing {
namespace {

using ax_tree::App;
using ax_tree::Element;
using detail::Posted;

struct WindowSeen {
  WindowNumber number = 0;
  pid_t owner = 0;
  Rect bounds{};
  std::string title;
};

struct Seen {
  ax_tree::Trees trees;
  std::vector<WindowSeen> windows;
  std::map<pid_t, Token> key_windows;  // of the applications observed then (0: none)
  std::uint64_t journal_next = 0;
};

struct Notifier {
  std::mutex mutex;
  Seen seen;
};

Seen now(const std::set<pid_t>& watched) {
  Seen s = world::read([&](const world::World& w) {
    Seen out;
    out.trees = w.accessibility;
    out.windows.reserve(w.windows.size());
    for (const auto& win : w.windows) out.windows.push_back({win.number, win.owner, win.bounds, win.title});
    // Which window is key depends on the window list as well as the tree, so it is kept as it was.
    for (const pid_t pid : watched)
      if (const auto* app = ax_tree::app_of(w, pid)) out.key_windows[pid] = ax_tree::focused_window(w, *app, pid);
    return out;
  });
  s.journal_next = detail::journal_next();
  return s;
}

// Collects notifications in order, each (name, element) once per change.
class Out {
 public:
  explicit Out(pid_t pid) : pid_(pid) {}
  void add(Token token, std::string_view name) {
    for (const auto& p : list_)
      if (p.token == token && p.name == name) return;
    list_.push_back({pid_, token, std::string(name)});
  }
  std::vector<Posted>& list() { return list_; }

 private:
  pid_t pid_;
  std::vector<Posted> list_;
};

const App* tree_of(const ax_tree::Trees& trees, pid_t pid) {
  auto it = trees.find(pid);
  return it == trees.end() ? nullptr : it->second.get();
}

const Element* element_of(const App& app, Token token) {
  auto it = app.elements.find(token);
  return it == app.elements.end() ? nullptr : &it->second;
}

std::string role_of(const App& app, Token token) {
  const auto* e = element_of(app, token);
  return e ? ax_tree::text_of(*e, "AXRole") : std::string();
}

bool changed(const Element& a, const Element& b, std::string_view name) {
  const auto* x = ax_tree::stored(a, name);
  const auto* y = ax_tree::stored(b, name);
  if (!x || !y) return x != y;
  return !platform::ax::equal(*x, *y);
}

// The element drawn as that window: a window's own element first, else a menu's or a panel's.
Token window_element(const App* app, WindowNumber number) {
  if (!app) return 0;
  Token other = 0;
  for (const auto& [t, e] : app->elements) {
    if (e.window != number) continue;
    if (e.parent == APP) return t;
    if (!other) other = t;
  }
  return other;
}

std::size_t rows(const App& app, const Element& e) {
  return static_cast<std::size_t>(
      std::count_if(e.children.begin(), e.children.end(), [&](Token c) { return role_of(app, c) == "AXRow"; }));
}

// The first menu under a menu-bar item, else the item itself.
Token menu_of(const App& app, const Element& item) {
  for (auto c : item.children)
    if (role_of(app, c) == "AXMenu") return c;
  return item.token;
}

// The item of the closed menu that the pop-up button now shows, else the button.
Token chosen_item(const App& before, const Element& popup_before, const Element& popup_after) {
  const auto value = ax_tree::text_of(popup_after, "AXValue");
  if (const auto* menu = element_of(before, popup_before.open_menu))
    for (auto c : menu->children)
      if (const auto* item = element_of(before, c); item && ax_tree::text_of(*item, "AXTitle") == value) return c;
  return popup_after.token;
}

void compare_element(const App& o, const App& n, const Element& oe, const Element& ne, Out& out) {
  const Token t = ne.token;
  const auto role = ax_tree::text_of(ne, "AXRole");
  if (changed(oe, ne, "AXValue")) {
    out.add(t, "AXValueChanged");
    if (role == "AXPopUpButton" && oe.open_menu != 0 && ne.open_menu == 0) out.add(chosen_item(o, oe, ne), "AXMenuItemSelected");
  }
  if (changed(oe, ne, "(selection)")) out.add(t, "AXSelectedTextChanged");
  if (changed(oe, ne, "AXTitle")) out.add(t, "AXTitleChanged");
  if (changed(oe, ne, "AXSelected")) {
    const auto* now = ax_tree::stored(ne, "AXSelected");
    const bool on = now && platform::ax::boolean_value(*now).value_or(false);
    const auto parent_role = role_of(n, ne.parent);
    if (role == "AXMenuBarItem") {
      out.add(on ? menu_of(n, ne) : menu_of(o, oe), on ? "AXMenuOpened" : "AXMenuClosed");
    } else if (parent_role == "AXTable" || parent_role == "AXOutline") {
      out.add(ne.parent, "AXSelectedRowsChanged");
    } else if (ne.parent != 0) {
      out.add(ne.parent, "AXSelectedChildrenChanged");
    }
  }
  if (changed(oe, ne, "AXExpanded") || changed(oe, ne, "AXDisclosing")) out.add(t, "AXExpandedChanged");
  if (changed(oe, ne, "AXElementBusy")) out.add(t, "AXElementBusyChanged");
  if ((role == "AXTable" || role == "AXOutline") && oe.children != ne.children && rows(o, oe) != rows(n, ne))
    out.add(t, "AXRowCountChanged");
  if (ne.window == 0 && oe.frame != ne.frame) {
    const auto top = ax_tree::top_window(n, t);
    out.add(top ? top : APP, "AXLayoutChanged");
  }
}

void compare_trees(const App& o, const App& n, Out& out) {
  // Elements gone: one notification for the root of each removed subtree.
  for (const auto& [t, e] : o.elements) {
    if (n.elements.contains(t)) continue;
    if (o.elements.contains(e.parent) && !n.elements.contains(e.parent)) continue;
    out.add(t, ax_tree::text_of(e, "AXRole") == "AXMenu" ? "AXMenuClosed" : "AXUIElementDestroyed");
  }
  // Elements new: windows are announced from the window list.
  for (const auto& [t, e] : n.elements) {
    if (o.elements.contains(t)) continue;
    if (n.elements.contains(e.parent) && !o.elements.contains(e.parent)) continue;
    const auto role = ax_tree::text_of(e, "AXRole");
    if (role == "AXMenu") {
      // A pop-up button may open its menu's window without a word.
      const auto* owner = element_of(n, e.parent);
      if (!owner || !owner->popup.silent_open) out.add(t, "AXMenuOpened");
    }
    else if (!(role == "AXWindow" && e.parent == APP)) out.add(t, "AXCreated");
  }
  for (const auto& [t, ne] : n.elements)
    if (const auto* oe = element_of(o, t)) compare_element(o, n, *oe, ne, out);
  if (o.focus != n.focus) out.add(n.focus ? n.focus : APP, "AXFocusedUIElementChanged");
}

void compare_windows(pid_t pid, const Seen& before, const Seen& after, const App* o, const App* n, Out& out) {
  auto find = [](const Seen& s, WindowNumber number) -> const WindowSeen* {
    for (const auto& w : s.windows)
      if (w.number == number) return &w;
    return nullptr;
  };
  auto is_menu = [](const App* app, Token t) { return app && t && role_of(*app, t) == "AXMenu"; };
  for (const auto& w : after.windows) {
    if (w.owner != pid) continue;
    const Token t = window_element(n, w.number);
    const auto* was = find(before, w.number);
    if (!was) {
      if (!is_menu(n, t)) out.add(t ? t : APP, "AXWindowCreated");
      continue;
    }
    if (was->bounds.x != w.bounds.x || was->bounds.y != w.bounds.y) out.add(t ? t : APP, "AXMoved");
    if (was->bounds.width != w.bounds.width || was->bounds.height != w.bounds.height) out.add(t ? t : APP, "AXResized");
    if (was->title != w.title && t && n && !ax_tree::stored(n->elements.at(t), "AXTitle")) out.add(t, "AXTitleChanged");
  }
  for (const auto& w : before.windows) {
    if (w.owner != pid || find(after, w.number)) continue;
    const Token t = window_element(o, w.number);
    if (!is_menu(o, t)) out.add(t ? t : APP, "AXUIElementDestroyed");
  }
}

// Menu items chosen through accessibility since the last look.
void chosen_items(pid_t pid, const Seen& before, const App* o, Out& out) {
  if (!o) return;
  for (const auto& entry : journal(before.journal_next)) {
    if (entry.pid != pid || entry.status != 0 || (entry.name != "AXPress" && entry.name != "AXPick")) continue;
    if (role_of(*o, entry.token) == "AXMenuItem") out.add(entry.token, "AXMenuItemSelected");
  }
}

std::vector<Posted> compare(pid_t pid, const Seen& before, const Seen& after) {
  Out out(pid);
  const App* o = tree_of(before.trees, pid);
  const App* n = tree_of(after.trees, pid);
  if (after.journal_next != before.journal_next) chosen_items(pid, before, o, out);
  if (o && n && o != n) compare_trees(*o, *n, out);
  compare_windows(pid, before, after, o, n, out);
  const auto was = before.key_windows.find(pid), is = after.key_windows.find(pid);
  if (was != before.key_windows.end() && is != after.key_windows.end() && was->second != is->second)
    out.add(is->second ? is->second : APP, "AXFocusedWindowChanged");
  return std::move(out.list());
}

Notifier& notifier() {
  static auto* n = new Notifier;  // never destroyed: changes may come while the process exits
  return *n;
}

void on_change() {
  auto& n = notifier();
  std::lock_guard lock(n.mutex);
  const auto watched = detail::watched_pids();
  Seen after = now(watched);
  std::vector<Posted> posted;
  for (const pid_t pid : watched) {
    auto some = compare(pid, n.seen, after);
    std::move(some.begin(), some.end(), std::back_inserter(posted));
  }
  n.seen = std::move(after);
  // Delivered in the order of the changes: the next change waits for this one's look.
  detail::deliver(posted);
}

}  // namespace
}  // namespace platform::sim::ax::noticing

namespace platform::sim::ax::detail {

void watch(pid_t pid) {
  auto& n = noticing::notifier();
  std::lock_guard lock(n.mutex);
  if (n.seen.key_windows.contains(pid)) return;
  world::read([&](const world::World& w) {
    if (const auto* app = ax_tree::app_of(w, pid)) n.seen.key_windows[pid] = ax_tree::focused_window(w, *app, pid);
  });
}

void start_notifier() {
  static const bool started = [] {
    auto& n = noticing::notifier();
    {
      std::lock_guard lock(n.mutex);
      n.seen = noticing::now(detail::watched_pids());
    }
    world::add_observer([] { noticing::on_change(); });
    return true;
  }();
  (void)started;
}

}  // namespace platform::sim::ax::detail
