// What an element answers, and what its actions and writes change in the world.
#include "attributes.h"

#include <algorithm>
#include <cmath>
#include <vector>

#include "platform/ax.h"
#include "platform/dispatch.h"
#include "objects.h"
#include "popups.h"
#include "quit_command.h"
#include "scrolling.h"
#include "text_edit.h"

namespace platform::ax_tree {
namespace {

using ax::Ref;

Ref handle(pid_t pid, Token t) { return sim::ax::element(pid, t); }

Ref elements(pid_t pid, const std::vector<Token>& tokens) {
  std::vector<Ref> out;
  out.reserve(tokens.size());
  for (auto t : tokens) out.push_back(handle(pid, t));
  return ax::array(std::move(out));
}

Answer value(Ref v) { return {0, std::move(v)}; }
Answer status(ax::Status s) { return {s, nullptr}; }

bool is_window(const Element& e) { return e.parent == APP && e.window != 0 && text_of(e, "AXRole") == "AXWindow"; }

std::vector<Token> children_of(const App&, const Element& e) {
  auto out = e.children;
  if (e.open_menu) out.push_back(e.open_menu);
  return out;
}

std::vector<Token> app_children(const world::World& w, const App& app) {
  std::vector<Token> out;
  if (app.menu_bar) out.push_back(app.menu_bar);
  for (auto t : windows(w, app)) out.push_back(t);
  for (auto t : app.elements.at(APP).children) out.push_back(t);
  return out;
}

std::vector<Token> with_role(const App& app, const std::vector<Token>& tokens, std::string_view role) {
  std::vector<Token> out;
  for (auto t : tokens)
    if (auto it = app.elements.find(t); it != app.elements.end() && text_of(it->second, "AXRole") == role) out.push_back(t);
  return out;
}

// The nearest ancestor scroll area's frame, else the element's own.
std::optional<Rect> viewport(const world::World& w, const App& app, Token token) {
  for (Token t = token; t != 0 && t != APP;) {
    const auto& e = app.elements.at(t);
    if (t != token && text_of(e, "AXRole") == "AXScrollArea") return global_frame(w, app, t);
    t = e.parent;
  }
  return global_frame(w, app, token);
}

}  // namespace

pid_t system_target(const world::World& w) { return w.front; }

Answer attribute(const world::World& w, const App& app, pid_t pid, const Element& e, std::string_view name) {
  const Token token = e.token;
  if (token == APP) {
    if (name == "AXChildren") return value(elements(pid, hidden(app) ? std::vector<Token>{} : app_children(w, app)));
    if (name == "AXWindows") return value(elements(pid, hidden(app) ? std::vector<Token>{} : windows(w, app)));
    if (name == "AXMenuBar") return app.menu_bar ? value(handle(pid, app.menu_bar)) : status(ax::NO_VALUE);
    if (name == "AXExtrasMenuBar") return app.extras_menu_bar ? value(handle(pid, app.extras_menu_bar)) : status(ax::NO_VALUE);
    if (name == "AXFocusedUIElement") {
      if (app.focus && !hidden(app) && live_element(w, app, pid, app.focus)) return value(handle(pid, app.focus));
      return status(ax::NO_VALUE);
    }
    if (name == "AXFocusedWindow" || name == "AXMainWindow") {
      if (!app.knobs.reports_key_window) return status(ax::NO_VALUE);
      const auto m = name == "AXMainWindow" ? main_window(w, app, pid) : focused_window(w, app, pid);
      return m ? value(handle(pid, m)) : status(ax::NO_VALUE);
    }
    if (name == "AXFrontmost") return value(ax::boolean(w.front == pid));
    if (name == "AXHidden") {
      const auto* p = world::find_process(w, pid);
      return value(ax::boolean(p && p->hidden));
    }
    if ((name == "AXManualAccessibility" && app.knobs.enablement == sim::ax::Enablement::Enhanced)) return status(ax::ATTRIBUTE_UNSUPPORTED);
    if (name == "AXManualAccessibility" || name == "AXEnhancedUserInterface") {
      if (const auto* v = stored(e, name)) return value(*v);
      return value(ax::boolean(false));
    }
    if (const auto* v = stored(e, name)) return value(*v);
    return status(ax::ATTRIBUTE_UNSUPPORTED);
  }
  if (const auto* v = stored(e, name)) return value(*v);
  if (name == "AXTitle")
    if (auto t = window_title(w, e)) return value(ax::string(*t));
  if (name == "AXParent") return e.parent ? value(handle(pid, e.parent)) : status(ax::NO_VALUE);
  if (name == "AXChildren") return value(elements(pid, hidden(app) ? std::vector<Token>{} : children_of(app, e)));
  if (name == "AXPosition" || name == "AXSize") {
    const auto f = global_frame(w, app, e);
    if (!f) return status(ax::ATTRIBUTE_UNSUPPORTED);
    return name == "AXPosition" ? value(ax::value(ax::Point{f->x, f->y})) : value(ax::value(ax::Size{f->width, f->height}));
  }
  if (name == "AXFocused") return value(ax::boolean(app.focus == token));
  if (name == "AXWindow" || name == "AXTopLevelUIElement") {
    const auto t = top_window(app, token);
    return t ? value(handle(pid, t)) : status(ax::NO_VALUE);
  }
  const auto role = [&](std::string_view r) { return text_is(e, "AXRole", r); };
  if (is_window(e)) {
    if (name == "AXMain") return value(ax::boolean(main_window(w, app, pid) == token));
    if (name == "AXMinimized") return value(ax::boolean(false));
    if (name == "AXSheets") return value(elements(pid, hidden(app) ? std::vector<Token>{} : with_role(app, e.children, "AXSheet")));
  }
  if (name == "AXVisibleChildren" && role("AXList")) {
    std::vector<Token> visible;
    const auto port = viewport(w, app, token);
    for (auto c : e.children) {
      const auto f = global_frame(w, app, c);
      if (port && f && port->overlaps(*f)) visible.push_back(c);
    }
    return value(elements(pid, hidden(app) ? std::vector<Token>{} : visible));
  }
  if ((name == "AXRows" || name == "AXVisibleRows") && (role("AXOutline") || role("AXTable"))) {
    const auto rows = hidden(app) ? std::vector<Token>{} : with_role(app, e.children, "AXRow");
    if (name == "AXRows") return value(elements(pid, rows));
    if (name == "AXVisibleRows") {
      std::vector<Token> visible;
      const auto port = viewport(w, app, token);
      for (auto r : rows) {
        const auto f = global_frame(w, app, r);
        if (port && f && port->overlaps(*f)) visible.push_back(r);
      }
      return value(elements(pid, visible));
    }
  }
  const bool text_name = name == "AXNumberOfCharacters" || name == "AXVisibleCharacterRange" ||
                         name == "AXSelectedTextRange" || name == "AXSelectedText";
  if (const auto text = text_name ? text_value(e) : std::nullopt) {
    const auto n = static_cast<std::int64_t>(text->size());
    if (name == "AXNumberOfCharacters") return value(ax::number(n));
    if (name == "AXVisibleCharacterRange") return value(ax::value(ax::Range{0, n}));
    const auto sel = selection(e);
    if (name == "AXSelectedTextRange") return value(ax::value(sel));
    if (name == "AXSelectedText")
      return value(ax::string(text->substr(static_cast<std::size_t>(sel.location), static_cast<std::size_t>(sel.length))));
  }
  return status(ax::ATTRIBUTE_UNSUPPORTED);
}

Answer system_attribute(const world::World& w, std::string_view name) {
  const pid_t front = w.front;
  const App* app = front ? app_of(w, front) : nullptr;
  if (name == "AXRole") return value(ax::string("AXSystemWide"));
  if (name == "AXFocusedApplication") return app ? value(handle(front, APP)) : status(ax::NO_VALUE);
  if (name == "AXFocusedUIElement") {
    if (app && app->focus && !hidden(*app) && live_element(w, *app, front, app->focus)) return value(handle(front, app->focus));
    return status(ax::NO_VALUE);
  }
  return status(ax::ATTRIBUTE_UNSUPPORTED);
}

bool settable(const world::World& w, const App& app, const Element& e, std::string_view name) {
  if (std::find(e.settable.begin(), e.settable.end(), name) != e.settable.end()) return true;
  if (e.token == APP) {
    if (name == "AXManualAccessibility") return app.knobs.enablement != sim::ax::Enablement::Enhanced;
    return name == "AXEnhancedUserInterface";
  }
  if (e.window != 0 && name == "AXPosition") return true;
  if (e.window != 0 && name == "AXSize") return !is_window(e) || world::frame_writes(w, e.window).resizable;
  if (is_window(e) && name == "AXMain") return true;
  if (editable_text(e) && (name == "AXSelectedText" || name == "AXSelectedTextRange" || name == "AXSelectedTextMarkerRange"))
    return true;
  // Controls inside windows take the keyboard focus.
  if (name == "AXFocused") return !is_window(e) && drawn_in(app, e.token) != 0;
  return false;
}

namespace {

// Opens a pop-up button's menu: new elements in a pop-up menu window below the button.
void open_menu(world::World& w, App& app, pid_t pid, Token popup) {
  auto& p = app.elements.at(popup);
  if (p.menu == 0 || p.open_menu != 0) return;
  const auto at = global_frame(w, app, popup).value_or(Rect{0, 0, 160, 22});
  const Token menu = copy_subtree(app, p.menu, popup);
  auto& m = app.elements.at(menu);
  // An open menu can be cancelled.
  if (std::find(m.actions.begin(), m.actions.end(), "AXCancel") == m.actions.end()) m.actions.push_back("AXCancel");
  const auto items = m.children;
  const double width = std::max(at.width, 160.0);
  world::Window win;
  win.owner = pid;
  win.layer = world::level::POP_UP_MENU;
  win.bounds = Rect{at.x, at.y + at.height, width, 8 + 22.0 * static_cast<double>(items.size())};
  m.window = world::add_window(w, win);
  m.frame.reset();
  for (std::size_t i = 0; i < items.size(); ++i) app.elements.at(items[i]).frame = Rect{0, 4 + 22.0 * static_cast<double>(i), width, 22};
  app.elements.at(popup).open_menu = menu;
}

void close_menu(world::World& w, App& app, Token popup) {
  const auto open = app.elements.at(popup).open_menu;
  if (open) remove_subtree(w, app, open);
  app.elements.at(popup).open_menu = 0;
}

// The pop-up button takes the chosen title a moment after its menu closed (an application that
// answers late); nothing when the world was replaced meanwhile.
void show_later(pid_t pid, Token popup, std::string title, clock::Duration delay) {
  dispatch::after(delay, [pid, popup, title = std::move(title), installs = world::installs()] {
    if (world::installs() == installs) sim::ax::set_attribute(pid, popup, "AXValue", ax::string(title));
  });
}

// The pop-up button whose open menu holds the item, 0 for none.
Token popup_of_item(const App& app, const Element& item) {
  auto m = app.elements.find(item.parent);
  if (m == app.elements.end()) return 0;
  auto p = app.elements.find(m->second.parent);
  if (p == app.elements.end() || p->second.open_menu != m->first) return 0;
  return p->first;
}

// The contextual menu of an element that is no pop-up button: made on first use and kept out of
// the tree like a pop-up button's menu, then opened the same way.
void open_context_menu(world::World& w, App& app, pid_t pid, Token token) {
  if (app.elements.at(token).menu == 0) {
    const bool text = editable_text(app.elements.at(token));
    const Token menu = take_token(app);
    Element m;
    m.token = menu;
    m.parent = token;
    m.attributes["AXRole"] = ax::string("AXMenu");
    const std::vector<const char*> titles =
        text ? std::vector<const char*>{"Cut", "Copy", "Paste"} : std::vector<const char*>{"Open", "Get Info"};
    for (const char* title : titles) {
      Element item;
      item.token = take_token(app);
      item.parent = menu;
      item.attributes["AXRole"] = ax::string("AXMenuItem");
      item.attributes["AXTitle"] = ax::string(title);
      item.actions = {"AXPress", "AXCancel"};
      m.children.push_back(item.token);
      app.elements.emplace(item.token, std::move(item));
    }
    app.elements.emplace(menu, std::move(m));
    app.elements.at(token).menu = menu;
  }
  open_menu(w, app, pid, token);
}

// A number value one step up or down, kept within "AXMinValue" and "AXMaxValue" when the element
// has them.
void step_value(Element& e, int direction) {
  const auto number = [&](std::string_view name) -> std::optional<double> {
    const auto* v = stored(e, name);
    if (!v) return std::nullopt;
    if (auto d = ax::number_f64(*v)) return d->value;
    return std::nullopt;
  };
  const auto now = number("AXValue");
  if (!now) return;
  double next = *now + direction;
  if (const auto lo = number("AXMinValue")) next = std::max(next, *lo);
  if (const auto hi = number("AXMaxValue")) next = std::min(next, *hi);
  const auto* v = stored(e, "AXValue");
  if (!ax::number_is_float(*v) && next == std::floor(next)) e.attributes["AXValue"] = ax::number(static_cast<std::int64_t>(next));
  else e.attributes["AXValue"] = ax::number(next);
}

void raise(world::World& w, App& app, pid_t pid, Token window) {
  world::bring_to_front(w, app.elements.at(window).window);
  make_key(w, app, pid, window);
}

}  // namespace

namespace {

// Sets the written part of a window's frame, at once or, for a slow window, after its delay (a
// window closed or a world replaced meanwhile takes nothing).
void land_frame(world::World& w, WindowNumber number, std::optional<ax::Point> origin, std::optional<ax::Size> size,
                clock::Duration delay) {
  auto apply = [number, origin, size](world::World& x) {
    const auto* win = world::find_window(x, number);
    if (!win) return;
    Rect r = win->bounds;
    if (origin) {
      r.x = origin->x;
      r.y = origin->y;
    }
    if (size) {
      r.width = size->width;
      r.height = size->height;
    }
    world::set_bounds(x, number, r);
  };
  if (delay <= clock::Duration::zero()) {
    apply(w);
    return;
  }
  dispatch::after(delay, [apply, installs = world::installs()] {
    if (world::installs() == installs) world::change(apply);
  });
}

}  // namespace

ax::Status write(world::World& w, App& app, pid_t pid, Token token, std::string_view name, const Ref& v) {
  auto& e = app.elements.at(token);
  if (!v) return ax::ILLEGAL_ARGUMENT;
  if (token == APP && (name == "AXManualAccessibility" || name == "AXEnhancedUserInterface")) {
    if (name == "AXManualAccessibility" && app.knobs.enablement == sim::ax::Enablement::Enhanced) return ax::ATTRIBUTE_UNSUPPORTED;
    const auto b = ax::boolean_value(v);
    if (!b) return ax::ILLEGAL_ARGUMENT;
    e.attributes[std::string(name)] = v;
    if (*b && !app.enabled) {
      app.enabled = true;
      app.enabled_at = clock::now();
    }
    return 0;
  }
  if (!settable(w, app, e, name)) {
    return attribute(w, app, pid, e, name).status == ax::ATTRIBUTE_UNSUPPORTED ? ax::ATTRIBUTE_UNSUPPORTED : ax::FAILURE;
  }
  if (e.window != 0 && (name == "AXPosition" || name == "AXSize")) {
    const auto* win = world::find_window(w, e.window);
    if (!win) return ax::INVALID_UI_ELEMENT;
    const auto knobs = is_window(e) ? world::frame_writes(w, e.window) : world::FrameWrites{.min_width = 0, .min_height = 0};
    if (knobs.error != 0) return knobs.error;
    std::optional<ax::Point> origin;
    std::optional<ax::Size> size;
    if (name == "AXPosition") {
      origin = ax::value_point(v);
      if (!origin) return ax::ILLEGAL_ARGUMENT;
    } else {
      size = ax::value_size(v);
      if (!size || size->width < 0 || size->height < 0) return ax::ILLEGAL_ARGUMENT;
      size = ax::Size{std::max(size->width, knobs.min_width), std::max(size->height, knobs.min_height)};
    }
    land_frame(w, e.window, origin, size, knobs.delay);
    return 0;
  }
  if (name == "AXMain") {
    const auto b = ax::boolean_value(v);
    if (!b) return ax::ILLEGAL_ARGUMENT;
    if (*b) raise(w, app, pid, token);
    return 0;
  }
  if (name == "AXFocused") {
    const auto b = ax::boolean_value(v);
    if (!b) return ax::ILLEGAL_ARGUMENT;
    if (*b) app.focus = token;
    else if (app.focus == token) app.focus = 0;
    return 0;
  }
  if (name == "AXSelectedTextRange" || name == "AXSelectedTextMarkerRange") {
    std::optional<ax::Range> r = ax::value_range(v);
    if (name == "AXSelectedTextMarkerRange") {
      r.reset();
      if (ax::type_of(v) == ax::TypeId::TextMarkerRange) {
        const auto& m = static_cast<const ax::detail::TextMarkerRangeObject&>(*v);
        const auto* a = static_cast<const ax::detail::TextMarkerObject*>(m.start.get());
        const auto* b = static_cast<const ax::detail::TextMarkerObject*>(m.end.get());
        if (a->pid == pid && b->pid == pid && a->token == token && b->token == token && b->index >= a->index)
          r = ax::Range{a->index, b->index - a->index};
      }
    }
    if (!r) return ax::ILLEGAL_ARGUMENT;
    return set_selection(e, *r);
  }
  if (name == "AXSelectedText") {
    const auto insert = ax::string_characters(v);
    if (!insert) return ax::ILLEGAL_ARGUMENT;
    if (!app.knobs.takes_selected_text) return 0;
    return replace_selection(e, *insert);
  }
  const auto t = ax::type_of(v);
  if (t != ax::TypeId::String && t != ax::TypeId::Number && t != ax::TypeId::Boolean && t != ax::TypeId::Value)
    return ax::ILLEGAL_ARGUMENT;
  e.attributes[std::string(name)] = v;
  return 0;
}

ax::Status perform(world::World& w, App& app, pid_t pid, Token token, std::string_view action) {
  auto& e = app.elements.at(token);
  if (std::find(e.actions.begin(), e.actions.end(), action) == e.actions.end()) return ax::ACTION_UNSUPPORTED;
  const auto role = text_of(e, "AXRole");
  if (role == "AXCheckBox" && action == "AXPress") {
    const auto* v = stored(e, "AXValue");
    // A checkbox keeps the kind of value it holds: a boolean one stays boolean.
    if (const auto b = v ? ax::boolean_value(*v) : std::nullopt) {
      e.attributes["AXValue"] = ax::boolean(!*b);
      return 0;
    }
    const auto n = v ? ax::number_i64(*v) : std::nullopt;
    e.attributes["AXValue"] = ax::number(std::int64_t{n && n->value != 0 ? 0 : 1});
    return 0;
  }
  if (role == "AXPopUpButton" && (action == "AXPress" || action == "AXShowMenu")) {
    // A Gecko application opens no menu for a window that is not frontmost.
    if (w.front != pid && gecko(w, pid)) return 0;
    if (e.open_menu) close_menu(w, app, token);
    else open_menu(w, app, pid, token);
    return 0;
  }
  if (action == "AXShowMenu") {
    if (e.open_menu) close_menu(w, app, token);
    else open_context_menu(w, app, pid, token);
    return 0;
  }
  if (action == "AXIncrement" || action == "AXDecrement") {
    step_value(e, action == "AXIncrement" ? 1 : -1);
    return 0;
  }
  if (scroll_page(app, token, action)) return 0;
  if (action == "AXScrollToVisible") {
    scroll_to_visible(app, token);
    return 0;
  }
  if (role == "AXMenuItem") {
    // Choosing (or cancelling) an item of a menu of the menu bar closes that menu.
    if (auto menu = app.elements.find(e.parent); menu != app.elements.end())
      if (auto item = app.elements.find(menu->second.parent);
          item != app.elements.end() && text_of(item->second, "AXRole") == "AXMenuBarItem")
        item->second.attributes["AXSelected"] = ax::boolean(false);
  }
  if (role == "AXMenuItem" && (action == "AXPress" || action == "AXPick" || action == "AXCancel")) {
    // Read before closing a menu, which removes the item itself.
    const bool quits = action == "AXPress" && is_quit_command(e);
    // Choosing an item of a pop-up button's menu sets the button's value; any choice, or a
    // cancel, closes the menu.
    if (const auto owner = popup_of_item(app, e)) {
      const auto knobs = app.elements.at(owner).popup;
      if (action != "AXCancel" && text_of(app.elements.at(owner), "AXRole") == "AXPopUpButton" && !knobs.pull_down) {
        if (knobs.late_value) show_later(pid, owner, text_of(e, "AXTitle"), *knobs.late_value);
        else app.elements.at(owner).attributes["AXValue"] = ax::string(text_of(e, "AXTitle"));
      }
      if (action == "AXCancel" || !knobs.never_closes) close_menu(w, app, owner);
    }
    // Last: the application's answer may change the tree under `e`.
    if (quits) quit_pressed(w, app, pid);
    return 0;
  }
  if (role == "AXMenuBarItem" && (action == "AXPress" || action == "AXCancel")) {
    // Opening one menu of the bar closes the others.
    if (auto bar = app.elements.find(e.parent); bar != app.elements.end() && action == "AXPress")
      for (auto item : bar->second.children)
        if (auto it = app.elements.find(item); it != app.elements.end() && stored(it->second, "AXSelected"))
          it->second.attributes["AXSelected"] = ax::boolean(false);
    app.elements.at(token).attributes["AXSelected"] = ax::boolean(action == "AXPress");
    return 0;
  }
  if (role == "AXMenu" && action == "AXCancel") {
    if (auto p = app.elements.find(e.parent); p != app.elements.end() && p->second.open_menu == token) close_menu(w, app, p->first);
    return 0;
  }
  if (role == "AXButton" && action == "AXPress" && text_of(e, "AXSubrole") == "AXCloseButton") {
    // The window goes, and its elements with it.
    if (const auto win = top_window(app, token)) world::close_window(w, app.elements.at(win).window);
    return 0;
  }
  if (is_window(e) && action == "AXRaise") {
    raise(w, app, pid, token);
    return 0;
  }
  return 0;
}

namespace {

std::string lower(std::string s) {
  for (auto& c : s) c = static_cast<char>(c >= 'A' && c <= 'Z' ? c - 'A' + 'a' : c);
  return s;
}

// The web area's descendants, in document order, whose label (title, else description) or text value holds
// the query (ASCII letters compared without case); an empty query matches every element.
void search(const App& app, const Element& e, const std::string& query, std::size_t most, std::vector<Token>& found) {
  for (auto c : e.children) {
    if (found.size() >= most) return;
    auto it = app.elements.find(c);
    if (it == app.elements.end()) continue;
    const auto& x = it->second;
    // The label is the title, else the description.
    const auto title = text_of(x, "AXTitle");
    const auto label = title.empty() ? text_of(x, "AXDescription") : title;
    const bool hit = query.empty() || lower(label).find(query) != std::string::npos ||
                     lower(text_of(x, "AXValue")).find(query) != std::string::npos;
    if (hit) found.push_back(c);
    search(app, x, query, most, found);
  }
}

}  // namespace

Answer parameterized(const world::World& w, const App& app, pid_t pid, const Element& e, std::string_view name,
                     const Ref& parameter) {
  (void)w;
  (void)app;
  (void)pid;
  if (name == "AXStringForRange") {
    const auto text = text_value(e);
    if (!text) return status(ax::PARAMETERIZED_ATTRIBUTE_UNSUPPORTED);
    const auto r = ax::value_range(parameter);
    const auto n = static_cast<std::int64_t>(text->size());
    if (!r || r->location < 0 || r->length < 0 || r->location > n || r->length > n - r->location) return status(ax::ILLEGAL_ARGUMENT);
    return value(ax::string(text->substr(static_cast<std::size_t>(r->location), static_cast<std::size_t>(r->length))));
  }
  if (name == "AXTextMarkerForIndex") {
    const auto text = text_value(e);
    if (!text) return status(ax::NO_VALUE);
    const auto i = ax::number_i64(parameter);
    if (!i || !i->exact || i->value < 0 || i->value > static_cast<std::int64_t>(text->size())) return status(ax::ILLEGAL_ARGUMENT);
    return value(std::make_shared<ax::detail::TextMarkerObject>(pid, e.token, i->value));
  }
  if (name == "AXUIElementsForSearchPredicate") {
    if (text_of(e, "AXRole") != "AXWebArea" || e.searchable == false) return status(ax::PARAMETERIZED_ATTRIBUTE_UNSUPPORTED);
    const auto query = ax::string_utf8(ax::dictionary_get(parameter, "AXSearchText"));
    if (!query) return status(ax::ILLEGAL_ARGUMENT);
    const auto limit = ax::number_i64(ax::dictionary_get(parameter, "AXResultsLimit"));
    const std::size_t most = limit && limit->value > 0 ? static_cast<std::size_t>(limit->value) : SIZE_MAX;
    std::vector<Token> found;
    search(app, e, lower(*query), most, found);
    return value(elements(pid, found));
  }
  return status(ax::PARAMETERIZED_ATTRIBUTE_UNSUPPORTED);
}

namespace {

Token deepest(const world::World& w, const App& app, Token token, double x, double y) {
  const auto& e = app.elements.at(token);
  const auto kids = children_of(app, e);
  for (auto it = kids.rbegin(); it != kids.rend(); ++it) {
    const auto f = global_frame(w, app, *it);
    if (f && f->contains(x, y)) return deepest(w, app, *it, x, y);
  }
  return token;
}

}  // namespace

std::pair<pid_t, Token> hit(const world::World& w, pid_t only, double x, double y) {
  for (const auto& win : w.windows) {
    if (win.hit_through || !world::effectively_on_screen(w, win) || !win.bounds.contains(x, y)) continue;
    const App* app = app_of(w, win.owner);
    if (!app) {
      // The menu bar's window shows the front application's menu bar.
      if (win.layer != world::level::MAIN_MENU || !w.front || (only && only != w.front)) continue;
      const App* front = app_of(w, w.front);
      if (!front || !front->menu_bar) return {0, 0};
      const auto f = global_frame(w, *front, front->menu_bar);
      if (!f || !f->contains(x, y)) return {0, 0};
      return {w.front, deepest(w, *front, front->menu_bar, x, y)};
    }
    if (only && win.owner != only) continue;
    for (const auto& [t, e] : app->elements) {
      if (e.window == win.number && live_element(w, *app, win.owner, t)) return {win.owner, deepest(w, *app, t, x, y)};
    }
    return {0, 0};
  }
  return {0, 0};
}

}  // namespace platform::ax_tree
