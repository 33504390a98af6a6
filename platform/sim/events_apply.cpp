// The simulated applications' handling of delivered clicks and keys.
#include "events_apply.h"

#include <algorithm>

#include "ax/attributes.h"
#include "ax/state.h"
#include "ax/text_edit.h"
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

// The element under the point takes the focus when it takes typing, and is pressed when it can be.
void press_element(world::World& w, pid_t pid, Token token) {
  auto* app = ax_tree::mutable_app(w, pid);
  if (!app || token == 0) return;
  const auto& e = app->elements.at(token);
  if (takes_typing(e)) app->focus = token;
  if (std::find(e.actions.begin(), e.actions.end(), "AXPress") != e.actions.end()) {
    ax_tree::perform(w, *app, pid, token, "AXPress");
  }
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

void hid_press(world::World& w, WindowNumber number, double x, double y) {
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
  press_element(w, pid, token);
}

void pid_press(world::World& w, pid_t pid, WindowNumber number, double x, double y) {
  const auto* win = world::find_window(w, number);
  if (!win || win->owner != pid || !win->bounds.contains(x, y)) return;
  const auto* app = ax_tree::app_of(w, pid);
  if (!app) return;
  // The element of this window under the point, whatever lies above the window on screen.
  const ax_tree::Element* best = nullptr;
  Token found = 0;
  for (const auto& [t, e] : app->elements) {
    if (ax_tree::drawn_in(*app, t) != number || !ax_tree::live_element(w, *app, pid, t)) continue;
    const auto frame = ax_tree::global_frame(w, *app, t);
    if (!frame || !frame->contains(x, y)) continue;
    // The deepest: an element lying inside the one found so far.
    if (best == nullptr || inside(*app, t, found)) {
      best = &e;
      found = t;
    }
  }
  press_element(w, pid, found);
}

WindowNumber key_window(const world::World& w, pid_t pid) {
  const auto* app = ax_tree::app_of(w, pid);
  if (!app) return 0;
  const Token key = ax_tree::focused_window(w, *app, pid);
  if (key == 0) return 0;
  return app->elements.at(key).window;
}

void type_into(world::World& w, pid_t pid, std::u16string_view text) {
  auto* app = pid != 0 ? ax_tree::mutable_app(w, pid) : nullptr;
  if (!app || text.empty()) return;
  const Token key = ax_tree::focused_window(w, *app, pid);
  const Token focus = app->focus;
  if (key == 0 || focus == 0 || !ax_tree::live_element(w, *app, pid, focus) || !inside(*app, focus, key)) return;
  if (!takes_typing(app->elements.at(focus))) return;
  // Typing replaces the selection whether or not accessibility may write the value.
  ax_tree::replace_selection(app->elements.at(focus), text);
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
