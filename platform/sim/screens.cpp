// Screens over the simulated displays: the kit's bottom-left frames, visible frames less the menu
// bar's and the Dock's windows, and the main screen following the key window.
#include "platform/screens.h"

#include <algorithm>

#include "ax/state.h"
#include "platform/world.h"

namespace platform::screens {
namespace {

double overlap_area(const Rect& a, const Rect& b) {
  const double w = std::min(a.x + a.width, b.x + b.width) - std::max(a.x, b.x);
  const double h = std::min(a.y + a.height, b.y + b.height) - std::max(a.y, b.y);
  return w > 0 && h > 0 ? w * h : 0;
}

bool centre_on(const Rect& r, const Rect& display) { return display.contains(r.x + r.width / 2, r.y + r.height / 2); }

// The display's visible part in top-left points: less the menu bar at its top and the Dock at the
// edge it touches.
Rect visible_part(const world::World& w, const Rect& d) {
  Rect v = d;
  for (const auto& win : w.windows) {
    if (!world::effectively_on_screen(w, win) || !centre_on(win.bounds, d)) continue;
    const Rect& b = win.bounds;
    if (win.layer == world::level::MAIN_MENU) {
      const double bottom = b.y + b.height - d.y;
      if (bottom > v.y - d.y) {
        v.height -= bottom - (v.y - d.y);
        v.y = d.y + bottom;
      }
    } else if (win.layer == world::level::DOCK) {
      if (b.y + b.height >= d.y + d.height && b.width >= b.height) {
        v.height = std::min(v.height, b.y - v.y);
      } else if (b.x <= d.x) {
        const double right = b.x + b.width;
        v.width -= right - v.x;
        v.x = right;
      } else if (b.x + b.width >= d.x + d.width) {
        v.width = std::min(v.width, b.x - v.x);
      }
    }
  }
  return v;
}

Rect flipped(const Rect& r, double primary_height) { return {r.x, primary_height - r.y - r.height, r.width, r.height}; }

std::vector<Screen> screens_of(const world::World& w) {
  std::vector<const world::Display*> order;
  for (const auto& d : w.displays) {
    if (d.online) order.push_back(&d);
  }
  // The primary display holds the global origin; the others keep the world's order.
  std::stable_partition(order.begin(), order.end(), [](const world::Display* d) { return d->bounds.x == 0 && d->bounds.y == 0; });
  std::vector<Screen> out;
  if (order.empty()) return out;
  const double h = order.front()->bounds.height;
  for (const auto* d : order) {
    out.push_back({.display = d->id,
                   .frame = flipped(d->bounds, h),
                   .visible_frame = flipped(visible_part(w, d->bounds), h),
                   .backing_scale_factor = d->scale});
  }
  return out;
}

const world::Window* key_window_of(const world::World& w) {
  if (w.front == 0) return nullptr;
  if (const auto* app = ax_tree::app_of(w, w.front)) {
    const auto token = ax_tree::focused_window(w, *app, w.front);
    return token ? world::find_window(w, app->elements.at(token).window) : nullptr;
  }
  for (const auto& win : w.windows) {
    if (win.owner == w.front && win.layer == world::level::NORMAL && world::effectively_on_screen(w, win)) return &win;
  }
  return nullptr;
}

}  // namespace

std::vector<Screen> screens() {
  return world::read([](const world::World& w) { return screens_of(w); });
}

std::optional<Screen> main_screen() {
  return world::read([](const world::World& w) -> std::optional<Screen> {
    auto all = screens_of(w);
    if (all.empty()) return std::nullopt;
    const auto* key = key_window_of(w);
    if (!key) return all.front();
    const Screen* best = &all.front();
    double most = 0;
    for (const auto& s : all) {
      const auto d = std::find_if(w.displays.begin(), w.displays.end(), [&](const world::Display& x) { return x.id == s.display; });
      const double a = overlap_area(key->bounds, d->bounds);
      if (a > most) {
        most = a;
        best = &s;
      }
    }
    return *best;
  });
}

bool reduce_motion() {
  return world::read([](const world::World& w) { return w.reduce_motion; });
}

Appearance effective_appearance() {
  return world::read([](const world::World& w) { return w.appearance; });
}

void set_reduce_motion(bool on) {
  world::change([on](world::World& w) { w.reduce_motion = on; });
}

void set_appearance(Appearance appearance) {
  world::change([appearance](world::World& w) { w.appearance = appearance; });
}

}  // namespace platform::screens
