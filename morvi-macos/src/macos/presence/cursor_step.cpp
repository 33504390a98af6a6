// One animation frame of an agent cursor: motion, pulse, fades, label pill, spinner, highlight.
#include <algorithm>
#include <array>
#include <cmath>
#include <numbers>

#include "macos/presence/cursor_overlay.h"

namespace macos::cursor {
namespace {

constexpr double MAX_FRAME = 0.05;
constexpr double PRESS_AFTER = 0.12;

double seconds(platform::clock::Duration d) { return std::chrono::duration<double>(d).count(); }

double approach(double level, double target, double by) {
  if (level < target) return std::min(level + by, target);
  return std::max(level - by, target);
}

// The sinking part of a press: to 86% with an ease out.
double sink(double v) { return 1 - 0.14 * (1 - std::pow(1 - v, 3)); }

// The standard ease-in-out timing curve, control points (0.42, 0) and (0.58, 1).
double ease(double fraction) {
  auto bezier = [](double t, double p1, double p2) {
    const double u = 1 - t;
    return 3 * u * u * t * p1 + 3 * u * t * t * p2 + t * t * t;
  };
  double lo = 0, hi = 1;
  for (int i = 0; i < 30; ++i) {
    const double mid = (lo + hi) / 2;
    if (bezier(mid, 0.42, 0.58) < fraction) {
      lo = mid;
    } else {
      hi = mid;
    }
  }
  return bezier((lo + hi) / 2, 0, 1);
}

double dot_opacity(double q) {
  static constexpr std::array<std::pair<double, double>, 6> KEYS{
      {{0, 1.0}, {0.125, 0.7}, {0.25, 0.45}, {0.375, 0.25}, {0.875, 0.25}, {1, 1.0}}};
  for (std::size_t i = 1; i < KEYS.size(); ++i) {
    if (KEYS[i].first >= q) {
      const auto [q0, o0] = KEYS[i - 1];
      const auto [q1, o1] = KEYS[i];
      const double local = q1 > q0 ? std::clamp((q - q0) / (q1 - q0), 0.0, 1.0) : 0;
      const double v = o0 + (o1 - o0) * ease(local);
      return std::round(v * 40) / 40;
    }
  }
  return 1.0;
}

// The ring's opacities for each of the 48 phases of the 800 ms cycle (the phase only takes these).
const std::array<double, 48>& ring_opacities() {
  static const auto table = [] {
    std::array<double, 48> t{};
    for (std::size_t k = 0; k < t.size(); ++k) t[k] = dot_opacity(static_cast<double>(k) / 48);
    return t;
  }();
  return table;
}

bool same(const model::Bounds& a, const model::Bounds& b) {
  return a.x == b.x && a.y == b.y && a.width == b.width && a.height == b.height;
}

ly::PathRef shared_path(ly::Path p) { return std::make_shared<const ly::Path>(std::move(p)); }

}  // namespace

void Overlay::step(std::uint32_t tick, const std::vector<std::uint32_t>& overlay_windows) {
  const auto now = platform::clock::now();
  // 1, 2: time, tracking, and a cap on the frame's length.
  double dt = std::max(seconds(now - last_step), 0.0);
  last_step = now;
  if (tick % 6 == 0 && surface && surface->target()) track(overlay_windows);
  dt = std::min(dt, MAX_FRAME);

  // 3: motion along the path.
  if (path) {
    path->elapsed += dt;
    const double v = std::clamp(path->elapsed / path->duration, 0.0, 1.0);
    const double along = v * v * v * (6 * v * v - 15 * v + 10) * path->path.total;
    const auto s = path->path.sample(along);
    position = s.point;
    heading = s.heading;
    if (path->elapsed / path->duration >= 1) {
      position = path->destination;
      path.reset();
      if (pending_pulse) {
        pending_pulse = false;
        pulse = 0.0;
      }
    }
  }
  // 4: the click pulse.
  if (pulse) {
    *pulse += dt;
    if (*pulse >= 0.7) pulse.reset();
  }
  // 5: the label's deadline.
  if (label_deadline && now >= *label_deadline) {
    label.reset();
    label_deadline.reset();
  }
  // 6: fades.
  double pointer_target = 0, outline_target = 0;
  if (surface && surface->target()) {
    if (tracked_bounds) {
      pointer_target = pointer_state == PointerState::Hidden ? 0 : 1;
      outline_target = label ? 1.0 : 0.55;
    }
  } else if (surface) {
    pointer_target = pointer_state == PointerState::Hidden ? 0 : 1;
  }
  pointer_fade = approach(pointer_fade, pointer_target, dt / 0.05);
  pill_fade = approach(pill_fade, pointer_target, dt / 0.15);
  outline_fade = approach(outline_fade, outline_target, dt / 0.15);
  // 7
  if (pointer_fade <= 0) {
    path.reset();
    pulse.reset();
    pending_pulse = false;
  }
  // 8
  bool hide_now = false;
  if (pointer_fade <= 0 && pill_fade <= 0 && outline_fade <= 0 && !surface) {
    if (!shown) return;
    hide_now = true;
  }

  {
    ly::Transaction frame(true);
    // 10: the tip in window coordinates.
    const model::Bounds d = placed_display.value_or(model::Bounds{});
    const double lx = position.x - d.x;
    const double ly_ = d.height - (position.y - d.y);

    // 11: the pointer's scale.
    double s = 1;
    const double held = press_start ? seconds(now - *press_start) : 0;
    if (press_start && held >= PRESS_AFTER) {
      s = sink(std::min((held - PRESS_AFTER) / 0.09, 1.0));
    } else if (pulse) {
      const double p = *pulse;
      if (p < 0.09) {
        s = sink(std::clamp(p / 0.09, 0.0, 1.0));
      } else {
        s = 1 - 0.14 * std::exp(-(p - 0.09) / 0.055) * std::cos(2 * std::numbers::pi * (p - 0.09) / 0.28);
      }
    }
    // 12
    layers.pointer->set("position", ly::Vec2{lx, ly_});
    layers.pointer->set("transform", ly::Transform::scale(s, s, 1));
    layers.pointer->set("opacity", pointer_fade);

    auto pill_width_at = [&](double t) {
      return t > 0 ? width_start + (width_target - width_start) * (1 - (1 + 28 * t) * std::exp(-28 * t)) : width_start;
    };
    // 13: a new label.
    if (!displayed || *displayed != label) {
      const bool instant = !displayed || pill_fade <= 0;
      const double w0 = pill_width_at(seconds(now - label_changed));
      current = 1 - current;
      auto& slot = slots[static_cast<std::size_t>(current)];
      slot.clear();
      build_label(slot, label, palette, scale);
      width_start = instant ? slot.width : w0;
      width_target = slot.width;
      label_changed = instant ? now - std::chrono::seconds(1) : now;
      displayed = label;
    }
    // 14
    const double t = seconds(now - label_changed);
    const double w = pill_width_at(t);
    // 15: side and shape.
    const bool below = ly_ - 36 >= 0;
    const bool right = !placed_display || lx + 12 + width_target <= placed_display->width;
    const int side = right ? (below ? 0 : 3) : (below ? 1 : 2);
    const double quarter = std::round(4 * w);
    const auto key = quarter > 0 ? static_cast<std::uint64_t>(quarter) : 0;
    if (this->side != side || width_key != key) {
      this->side = side;
      width_key = key;
      const ly::Box box{0, 0, w, 20};
      const auto shape = shared_path(notched(box, side));
      ly::Path doubled = notched(box, side);
      doubled.add_path(notched({0, -0.5, w, 20}, side));
      layers.pill->set("bounds", box);
      for (auto* l : {layers.pill_body.get(), layers.body_mask.get(), layers.body_gradient.get(), layers.inner_line.get(),
                      layers.top_highlight.get(), layers.pill_outline.get(), layers.pill_shadow.get(),
                      layers.pill_edge_shadow.get()}) {
        l->set_frame(box);
      }
      layers.body_mask->set("path", shape);
      layers.inner_line->set("path", shape);
      layers.pill_outline->set("path", shape);
      layers.top_highlight->set("path", shared_path(std::move(doubled)));
      layers.pill_shadow->set("shadowPath", shared_path(notched({3, 3, std::max(w - 6, 0.0), 14}, side)));
      layers.pill_edge_shadow->set("shadowPath", shape);
    }
    layers.pill->set("position", ly::Vec2{std::round(right ? lx + 12 : lx - 12 - w), std::round(below ? ly_ - 36 : ly_ + 6)});

    // 16: cross-fade of the label slots.
    auto& now_slot = slots[static_cast<std::size_t>(current)];
    auto& old_slot = slots[static_cast<std::size_t>(1 - current)];
    const double a = std::clamp((t - 0.05) / 0.17, 0.0, 1.0);
    const double e = 1 - std::pow(1 - a, 3);
    now_slot.container->set("opacity", e);
    now_slot.container->set("position", ly::Vec2{8, -3 * (1 - e)});
    const double b = std::min(t / 0.09, 1.0);
    const double fade_out = std::pow(1 - b, 3);
    old_slot.container->set("opacity", fade_out);
    old_slot.container->set("position", ly::Vec2{8, 3 * (1 - std::pow(1 - b, 3))});

    // 17: spinners.
    for (auto* slot : {&now_slot, &old_slot}) {
      const double opacity = slot == &now_slot ? e : fade_out;
      if (opacity <= 0 || !slot->spinner) continue;
      const double ms = 1000 * t;
      // The cycle's phase in 48 steps of 800/48 ms; dot i runs 100 ms (6 steps) behind dot i - 1.
      const auto frame_no = static_cast<std::int64_t>(std::floor(ms / (1000.0 / 60)));
      const std::int64_t base = reduce_motion ? 0 : frame_no % 48;
      for (std::size_t i = 0; i < slot->parts.size(); ++i) {
        double dot = 0.25;
        if (i < 8) dot = ring_opacities()[static_cast<std::size_t>(((base - 6 * static_cast<std::int64_t>(i)) % 48 + 48) % 48)];
        slot->parts[i]->set("opacity", dot);
      }
      double spinner_opacity = 1;
      if (reduce_motion) {
        const double m = std::fmod(ms, 2000) / 1000;
        spinner_opacity = 0.55 + 0.45 * ease(m < 1 ? m : 2 - m);
      }
      slot->spinner->set("opacity", spinner_opacity);
    }

    // 18
    layers.pill->set("opacity", pill_fade);
    layers.edge->set("opacity", outline_fade);

    // 19: the highlight around the target window.
    if (tracked_bounds && placed_display &&
        (!highlight.valid || !same(highlight.window, *tracked_bounds) || !same(highlight.display, *placed_display))) {
      const auto& win = *tracked_bounds;
      const auto& dd = *placed_display;
      const ly::Box r{win.x - dd.x, dd.height - (win.y - dd.y) - win.height, win.width, win.height};
      layers.rim->set_frame({r.x - 8, r.y - 8, r.width + 16, r.height + 16});
      layers.rim_mask->set_frame({0, 0, r.width + 16, r.height + 16});
      layers.rim_mask->set("path", shared_path(continuous({7.4, 7.4, r.width + 1.2, r.height + 1.2}, 17.6)));
      const ly::Box whole{0, 0, dd.width, dd.height};
      layers.glow->set_frame(whole);
      layers.glow_mask->set_frame(whole);
      auto ring = shared_path(continuous({r.x - 0.6, r.y - 0.6, r.width + 1.2, r.height + 1.2}, 17.6));
      layers.glow->set("shadowPath", shared_path(ly::Path::stroked(ring, 5, ly::LineCap::Round, ly::LineJoin::Round, 10)));
      ly::Path outside;
      outside.add_rect(-20, -20, dd.width + 40, dd.height + 40);
      outside.add_path(continuous(r, 17.0));
      layers.glow_mask->set("path", shared_path(std::move(outside)));
      highlight = {true, win, dd};
    }
  }
  // 20
  shown = !hide_now;
  if (hide_now) {
    window->order_out();
    highlight.valid = false;
    displayed.reset();
  }
}

}  // namespace macos::cursor
