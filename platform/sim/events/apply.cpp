// The simulated applications' handling of delivered clicks and keys.
#include "apply.h"

#include <algorithm>
#include <chrono>
#include <cmath>
#include <utility>

#include "../ax/attributes.h"
#include "../ax/objects.h"
#include "../ax/popups.h"
#include "../ax/scrolling.h"
#include "../ax/state.h"
#include "../ax/text_edit.h"
#include "../key_layout.h"
#include "../pasteboard/reads.h"
#include "platform/dispatch.h"
#include "platform/process.h"

namespace platform::sim::events {
namespace {

using Token = ax_tree::Token;

bool takes_typing(const ax_tree::Element& e) {
  const auto role = ax_tree::text_of(e, "AXRole");
  return role == "AXTextField" || role == "AXTextArea" || role == "AXComboBox";
}

// The element drawn as the window, 0 for none.
Token element_of_window(const ax_tree::App& app, WindowNumber number) {
  for (const auto& [t, e] : app.elements)
    if (e.window == number) return t;
  return 0;
}

// Whether `token` lies in the window element `window` (or is it).
bool inside(const ax_tree::App& app, Token token, Token window) {
  for (int depth = 0; token != 0 && depth < 4096; ++depth) {
    if (token == window) return true;
    auto it = app.elements.find(token);
    if (it == app.elements.end()) return false;
    token = it->second.parent;
  }
  return false;
}

bool pressable(const ax_tree::Element& e) {
  return std::find(e.actions.begin(), e.actions.end(), "AXPress") != e.actions.end();
}

// Text is laid out from the frame's top-left corner in lines of this height and characters of
// this width, so a click lands on a definite caret position.
constexpr double LINE_HEIGHT = 16;
constexpr double CHARACTER_WIDTH = 8;

// The caret position a click at the global point gives in the text element.
std::int64_t caret_at(const std::u16string& text, const Rect& frame, double x, double y) {
  const auto line = static_cast<std::int64_t>(std::max(0.0, (y - frame.y) / LINE_HEIGHT));
  const auto column = static_cast<std::int64_t>(std::max(0.0, (x - frame.x) / CHARACTER_WIDTH + 0.5));
  std::size_t start = 0;
  for (std::int64_t n = 0; n < line; ++n) {
    const auto end = text.find(u'\n', start);
    if (end == std::u16string::npos) return static_cast<std::int64_t>(text.size());  // below the last line
    start = end + 1;
  }
  const auto end = std::min(text.find(u'\n', start), text.size());
  auto at = std::min(start + static_cast<std::size_t>(column), end);
  if (at > start && at < text.size() && text[at] >= 0xDC00 && text[at] < 0xE000) --at;  // not inside a pair
  return static_cast<std::int64_t>(at);
}

// A left press on the element: a text element takes the focus (a text area its caret too); a
// pressable one waits for the release.
void press_down(world::World& w, pid_t pid, WindowNumber window, Token token, double x, double y, std::int64_t click_state) {
  w.pending_click.reset();
  auto* app = ax_tree::mutable_app(w, pid);
  if (!app || token == 0) return;
  auto& e = app->elements.at(token);
  if (takes_typing(e)) {
    app->focus = token;
    const auto frame = ax_tree::global_frame(w, *app, token);
    if (const auto text = ax_tree::text_value(e); frame && text && ax_tree::text_of(e, "AXRole") == "AXTextArea")
      ax_tree::set_selection(e, {caret_at(*text, *frame, x, y), 0});
  }
  if (pressable(e)) w.pending_click = world::PendingClick{pid, window, token, click_state};
}

// The release: with the press's click state on the same element it presses it as "AXPress" does.
void press_up(world::World& w, pid_t pid, WindowNumber window, Token token, std::int64_t click_state) {
  const auto pending = std::exchange(w.pending_click, std::nullopt);
  if (!pending || *pending != world::PendingClick{pid, window, token, click_state}) return;
  if (auto* app = ax_tree::mutable_app(w, pid); app && app->elements.contains(token))
    ax_tree::perform(w, *app, pid, token, "AXPress");
}

// The deepest live element of the application's window under the global point, 0 for none.
Token element_under(const world::World& w, pid_t pid, WindowNumber number, double x, double y) {
  const auto* win = world::find_window(w, number);
  if (!win || win->owner != pid || !win->bounds.contains(x, y)) return 0;
  const auto* app = ax_tree::app_of(w, pid);
  if (!app) return 0;
  // The element of this window under the point, whatever lies above the window on screen.
  Token found = 0;
  for (const auto& [t, e] : app->elements) {
    if (ax_tree::drawn_in(*app, t) != number || !ax_tree::live_element(w, *app, pid, t)) continue;
    const auto frame = ax_tree::global_frame(w, *app, t);
    if (!frame || !frame->contains(x, y)) continue;
    // The deepest: an element lying inside the one found so far.
    if (found == 0 || inside(*app, t, found)) found = t;
  }
  return found;
}

}  // namespace

const world::Window* window_at(const world::World& w, double x, double y, bool normal_only) {
  const pid_t self = process::self();
  for (const auto& win : w.windows) {
    if (normal_only && win.layer != world::level::NORMAL) continue;
    if (win.owner == self) continue;  // this process's own overlays let clicks through
    if (world::effectively_on_screen(w, win) && win.alpha > 0 && win.bounds.contains(x, y)) return &win;
  }
  return nullptr;
}

void hid_press(world::World& w, WindowNumber number, double x, double y, std::int64_t click_state) {
  const auto* top = world::find_window(w, number);
  if (!top) return;
  const pid_t owner = top->owner;
  const auto* process = world::find_process(w, owner);
  // The Dock and other applications that are not regular never become the front one.
  if (process && process->app && !process->terminated && process->policy == ActivationPolicy::Regular &&
      w.front != owner) {
    world::activate(w, owner);
  }
  if (auto* app = ax_tree::mutable_app(w, owner)) {
    // The clicked window, or the window a clicked sheet belongs to, becomes the main and key one.
    if (const Token drawn = element_of_window(*app, number)) {
      const Token window = ax_tree::top_window(*app, drawn);
      if (window != 0 && app->elements.at(window).parent == ax_tree::APP) {
        // Also when the window had resigned key: a click makes it key again.
        ax_tree::make_key(w, *app, owner, window);
        if (const auto n = app->elements.at(window).window; n != number) world::bring_to_front(w, n);
      }
    }
    world::bring_to_front(w, number);
  }
  const auto [pid, token] = ax_tree::hit(w, 0, x, y);
  press_down(w, pid, number, token, x, y, click_state);
}

void hid_release(world::World& w, WindowNumber number, double x, double y, std::int64_t click_state) {
  const auto [pid, token] = ax_tree::hit(w, 0, x, y);
  press_up(w, pid, number, token, click_state);
}

world::Grab hid_grab(const world::World& w, WindowNumber window, int button, double x, double y) {
  world::Grab grab;
  grab.window = window;
  grab.button = button;
  const auto* win = world::find_window(w, window);
  grab.pid = win ? win->owner : 0;
  const auto [pid, token] = ax_tree::hit(w, 0, x, y);
  const auto* app = pid == grab.pid ? ax_tree::app_of(w, pid) : nullptr;
  if (!app || token == 0 || ax_tree::drawn_in(*app, token) != window) return grab;
  grab.token = token;
  grab.anchor = ax_tree::selection(app->elements.at(token)).location;
  return grab;
}

void hid_drag(world::World& w, const world::Grab& grab, double x, double y) {
  auto* app = grab.token != 0 ? ax_tree::mutable_app(w, grab.pid) : nullptr;
  if (!app || !app->elements.contains(grab.token)) return;
  auto& e = app->elements.at(grab.token);
  if (ax_tree::text_of(e, "AXRole") != "AXTextArea") return;
  const auto frame = ax_tree::global_frame(w, *app, grab.token);
  const auto text = ax_tree::text_value(e);
  if (!frame || !text) return;
  const auto caret = caret_at(*text, *frame, x, y);
  ax_tree::set_selection(e, {std::min(grab.anchor, caret), std::abs(caret - grab.anchor)});
}

void pid_press(world::World& w, pid_t pid, WindowNumber number, double x, double y, std::int64_t click_state) {
  const Token token = element_under(w, pid, number, x, y);
  if (token == 0) {
    w.pending_click.reset();
    return;
  }
  press_down(w, pid, number, token, x, y, click_state);
}

void take_key(world::World& w, pid_t pid, WindowNumber number) {
  auto* app = ax_tree::mutable_app(w, pid);
  if (!app || app->focus_pending == 0) return;
  const Token window = std::exchange(app->focus_pending, 0);
  if (auto it = app->elements.find(window); it != app->elements.end() && it->second.window == number)
    ax_tree::make_key(w, *app, pid, window);
}

void pid_release(world::World& w, pid_t pid, WindowNumber number, double x, double y, std::int64_t click_state) {
  press_up(w, pid, number, element_under(w, pid, number, x, y), click_state);
}

namespace {

// Points a wheel line moves a scroll area's content.
constexpr double LINE_POINTS = 10;

void scroll_element(world::World& w, pid_t pid, Token token, const platform::events::Event& e) {
  namespace pe = platform::events;
  auto* app = token != 0 ? ax_tree::mutable_app(w, pid) : nullptr;
  if (!app) return;
  // Wheel 1 is vertical, wheel 2 horizontal; a negative line ("down") moves the content up.
  const auto dy = static_cast<double>(pe::integer_field(e, pe::field::SCROLL_DELTA_AXIS_1)) * LINE_POINTS;
  const auto dx = static_cast<double>(pe::integer_field(e, pe::field::SCROLL_DELTA_AXIS_2)) * LINE_POINTS;
  if (dx != 0 || dy != 0) ax_tree::scroll_by(*app, token, dx, dy);
}

}  // namespace

void hid_scroll(world::World& w, const platform::events::Event& e) {
  const auto [pid, token] = ax_tree::hit(w, 0, e.location.x, e.location.y);
  scroll_element(w, pid, token, e);
}

void pid_scroll(world::World& w, pid_t pid, WindowNumber window, double x, double y, const platform::events::Event& e) {
  scroll_element(w, pid, element_under(w, pid, window, x, y), e);
}

WindowNumber key_window(const world::World& w, pid_t pid) {
  const auto* app = ax_tree::app_of(w, pid);
  if (!app) return 0;
  const Token key = ax_tree::focused_window(w, *app, pid);
  if (key == 0) return 0;
  return app->elements.at(key).window;
}

namespace {

// The focused element of the application's key window when it takes typing, else 0.
Token typing_target(const world::World& w, const ax_tree::App& app, pid_t pid) {
  const Token key = ax_tree::focused_window(w, app, pid);
  const Token focus = app.focus;
  if (key == 0 || focus == 0 || !ax_tree::live_element(w, app, pid, focus) || !inside(app, focus, key)) return 0;
  return takes_typing(app.elements.at(focus)) ? focus : 0;
}

bool same_frame(const Rect& a, const Rect& b) {
  return std::abs(a.x - b.x) <= 1 && std::abs(a.y - b.y) <= 1 && std::abs(a.width - b.width) <= 1 &&
         std::abs(a.height - b.height) <= 1;
}

// The process that draws the element: the owner of the window it is drawn in, or a service
// process working for the application (its responsible process) that draws a window of that
// window's frame, as sheets drawn by an out-of-process service are.
pid_t drawer(const world::World& w, const ax_tree::App& app, pid_t pid, Token token) {
  const auto* drawn = world::find_window(w, ax_tree::drawn_in(app, token));
  if (!drawn) return pid;
  if (drawn->owner != pid) return drawn->owner;
  for (const auto& win : w.windows) {
    if (win.owner == pid || !world::effectively_on_screen(w, win) || !same_frame(win.bounds, drawn->bounds)) continue;
    const auto* p = world::find_process(w, win.owner);
    if (p && !p->terminated && p->responsible == pid) return win.owner;
  }
  return pid;
}

// Where keys delivered to `pid` type: the focused text element of its key window, unless another
// process draws that element; keys delivered to a process that draws it for the application it
// works for. Keys from the global stream go to the front application's element, whoever draws it.
std::pair<pid_t, Token> keys_reach(const world::World& w, pid_t pid, bool global) {
  if (const auto* app = ax_tree::app_of(w, pid))
    if (const Token target = typing_target(w, *app, pid)) {
      if (global || drawer(w, *app, pid, target) == pid) return {pid, target};
      return {0, 0};
    }
  const auto* p = world::find_process(w, pid);
  const pid_t host = p ? p->responsible : 0;
  const auto* app = host > 0 && host != pid ? ax_tree::app_of(w, host) : nullptr;
  if (!app) return {0, 0};
  const Token target = typing_target(w, *app, host);
  if (target != 0 && drawer(w, *app, host, target) == pid) return {host, target};
  return {0, 0};
}

// Page Up and Page Down: the scroll area holding the focused element of the key window, else the
// window's first scroll area, moves its content a page.
void page(world::World& w, pid_t pid, bool down) {
  auto* app = pid != 0 ? ax_tree::mutable_app(w, pid) : nullptr;
  const Token key = app ? ax_tree::focused_window(w, *app, pid) : 0;
  if (key == 0) return;
  const auto is_area = [&](Token t) { return ax_tree::text_of(app->elements.at(t), "AXRole") == "AXScrollArea"; };
  Token area = 0;
  if (app->focus != 0 && app->elements.contains(app->focus) && inside(*app, app->focus, key))
    for (Token t = app->focus; t != 0 && t != key && area == 0; t = app->elements.at(t).parent)
      if (is_area(t)) area = t;
  const auto first = [&](auto&& self, Token t) -> Token {
    for (auto c : app->elements.at(t).children) {
      if (!app->elements.contains(c)) continue;
      if (is_area(c)) return c;
      if (const Token found = self(self, c)) return found;
    }
    return 0;
  };
  if (area == 0) area = first(first, key);
  if (area != 0) ax_tree::scroll_page(*app, area, down ? "AXScrollDownByPage" : "AXScrollUpByPage");
}

bool is_text_area(const ax_tree::Element& e) { return ax_tree::text_of(e, "AXRole") == "AXTextArea"; }

// Tab in a field: the focus goes to the next element of the window that takes typing, in the
// order the window lists them, round to the first.
void focus_next(world::World& w, ax_tree::App& app, pid_t pid, Token from) {
  const Token window = ax_tree::top_window(app, from);
  std::vector<Token> order;
  auto walk = [&](auto&& self, Token t) -> void {
    const auto& e = app.elements.at(t);
    if (t != window && takes_typing(e) && ax_tree::live_element(w, app, pid, t)) order.push_back(t);
    for (auto c : e.children)
      if (app.elements.contains(c)) self(self, c);
  };
  if (window != 0) walk(walk, window);
  const auto at = std::find(order.begin(), order.end(), from);
  if (at == order.end() || order.size() < 2) return;
  app.focus = std::next(at) == order.end() ? order.front() : *std::next(at);
}

// Delete (backwards) or forward delete: the selection, else the character beside the caret (a
// surrogate pair as one).
void delete_at_caret(ax_tree::Element& e, bool forward) {
  const auto text = ax_tree::text_value(e).value_or(std::u16string());
  auto sel = ax_tree::selection(e);
  if (sel.length == 0) {
    const auto n = static_cast<std::int64_t>(text.size());
    auto unit = [&](std::int64_t i) { return text[static_cast<std::size_t>(i)]; };
    if (forward) {
      if (sel.location >= n) return;
      sel.length = (sel.location + 1 < n && unit(sel.location) >= 0xD800 && unit(sel.location) < 0xDC00) ? 2 : 1;
    } else {
      if (sel.location == 0) return;
      const bool pair = sel.location >= 2 && unit(sel.location - 1) >= 0xDC00 && unit(sel.location - 1) < 0xE000;
      sel.length = pair ? 2 : 1;
      sel.location -= sel.length;
    }
    ax_tree::set_selection(e, sel);
  }
  ax_tree::replace_selection(e, u"");
}

// Command-V: the field takes the pasteboard's plain text at its selection, at once or after the
// application's paste delay, when the field is still there to take it.
void paste_into(world::World& w, pid_t pid, Token target) {
  const auto* process = world::find_process(w, pid);
  if (!process || !process->paste_ms) return;
  const auto insert = [pid, target](world::World& now) {
    auto* app = ax_tree::mutable_app(now, pid);
    if (!app || !app->elements.contains(target) || !ax_tree::live_element(now, *app, pid, target)) return;
    const auto text = sim::pasteboard::read_for_paste(now);
    if (text) ax_tree::replace_selection(app->elements.at(target), platform::ax::detail::utf16(*text));
  };
  if (*process->paste_ms <= 0) {
    insert(w);
    return;
  }
  dispatch::after(std::chrono::milliseconds(*process->paste_ms), [insert, installs = world::installs()] {
    world::change([&](world::World& now) {
      if (world::installs() == installs) insert(now);
    });
  });
}

}  // namespace

void type_into(world::World& w, pid_t pid, std::u16string_view text) {
  auto* app = pid != 0 ? ax_tree::mutable_app(w, pid) : nullptr;
  if (!app || text.empty()) return;
  // Typing replaces the selection whether or not accessibility may write the value.
  if (const Token target = typing_target(w, *app, pid)) ax_tree::replace_selection(app->elements.at(target), text);
}

void key_into(world::World& w, pid_t receiver, const platform::events::Event& e, bool global) {
  namespace pe = platform::events;
  if (e.type != pe::type::KEY_DOWN || receiver == 0) return;  // key ups and modifiers type nothing
  if (const auto code = pe::integer_field(e, pe::field::KEYBOARD_KEYCODE); code == keys::PAGE_UP || code == keys::PAGE_DOWN) {
    page(w, receiver, code == keys::PAGE_DOWN);
    return;
  }
  const int code = static_cast<int>(pe::integer_field(e, pe::field::KEYBOARD_KEYCODE));
  // Escape closes an open pop-up menu; a Gecko pop-up button with the focus type-selects.
  if (code == keys::ESCAPE && (e.flags & pe::flag::COMMAND) == 0 && ax_tree::escape_menus(w, receiver)) return;
  if ((e.flags & (pe::flag::COMMAND | pe::flag::CONTROL)) == 0) {
    std::u16string typed(e.unicode);
    if (typed.empty())
      if (const auto c = keys::character(code, (e.flags & pe::flag::SHIFT) != 0)) typed.assign(1, *c);
    if (ax_tree::type_select(w, receiver, code, typed)) return;
  }
  const auto [pid, target] = keys_reach(w, receiver, global);
  auto* app = target != 0 ? ax_tree::mutable_app(w, pid) : nullptr;
  if (!app) return;
  auto& el = app->elements.at(target);
  if ((e.flags & (pe::flag::COMMAND | pe::flag::CONTROL)) != 0) {
    if (code == keys::KEY_A && (e.flags & pe::flag::COMMAND) != 0) {
      const auto n = static_cast<std::int64_t>(ax_tree::text_value(el).value_or(std::u16string()).size());
      ax_tree::set_selection(el, {0, n});
    }
    if (code == keys::KEY_V && (e.flags & (pe::flag::COMMAND | pe::flag::CONTROL)) == pe::flag::COMMAND)
      paste_into(w, pid, target);
    return;  // other shortcuts type nothing
  }
  // A Unicode string names what the event types; without one, the key's own meaning does.
  std::u16string text(e.unicode);
  const bool newline = text == u"\r" || text == u"\n" || (text.empty() && (code == keys::RETURN || code == keys::KEYPAD_ENTER));
  const bool tab = text == u"\t" || (text.empty() && code == keys::TAB);
  if (newline || tab) {
    if (is_text_area(el)) {
      ax_tree::replace_selection(el, newline ? u"\n" : u"\t");
    } else if (tab) {
      focus_next(w, *app, pid, target);
    } else if (std::find(el.actions.begin(), el.actions.end(), "AXConfirm") != el.actions.end()) {
      ax_tree::perform(w, *app, pid, target, "AXConfirm");  // Return submits a field
    }
    return;
  }
  if (text.empty()) {
    if (code == keys::DELETE || code == keys::FORWARD_DELETE) {
      delete_at_caret(el, code == keys::FORWARD_DELETE);
      return;
    }
    const auto c = keys::character(code, (e.flags & pe::flag::SHIFT) != 0);
    if (!c) return;
    text.assign(1, *c);
  }
  ax_tree::replace_selection(el, text);
}

void react_to_input(world::World& w, pid_t pid) {
  auto* process = world::find_process(w, pid);
  if (!process || process->terminated) return;
  switch (process->on_input) {
    case world::OnInput::None:
      return;
    case world::OnInput::Activate:
      if (w.front != pid) world::activate(w, pid);
      return;
    case world::OnInput::Panel: {
      if (process->panel_shown) return;
      process->panel_shown = true;
      // Beside the application's own frontmost window, else at the main display's top left.
      Rect bounds{100, 100, 320, 200};
      for (const auto& win : w.windows) {
        if (win.owner == pid && win.layer == world::level::NORMAL) {
          bounds = {win.bounds.x + 40, win.bounds.y + 40, 320, 200};
          break;
        }
      }
      world::Window panel;
      panel.owner = pid;
      panel.bounds = bounds;
      panel.title = "Panel";
      world::add_window(w, panel);  // in front of its layer: above the front application's window
      return;
    }
  }
}

}  // namespace platform::sim::events
