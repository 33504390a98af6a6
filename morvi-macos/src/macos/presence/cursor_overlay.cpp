// One agent's cursor: its window and layers, and what each command does to it.
#include "macos/presence/cursor_overlay.h"

#include <fmt/format.h>

#include <algorithm>
#include <cmath>
#include <cstdio>

#include "macos/input/records.h"
#include "macos/trace.h"
#include "platform/screens.h"

namespace macos::cursor {
namespace {

namespace ow = platform::own_windows;

constexpr std::uint64_t OVERLAY_BEHAVIOR = 1 + 16 + 64 + 256;  // all spaces, stationary, no cycling, full-screen auxiliary
constexpr double PRESS_SHRINK_AFTER = 0.12;
constexpr double RELEASE_PHASE = 0.09;

const ly::Color WHITE{1, 1, 1, 1};

std::shared_ptr<ly::Layer> layer(ly::Kind kind, double scale) {
  auto l = ly::Layer::make(kind);
  l->set("contentsScale", scale);
  return l;
}

ly::PathRef shared(ly::Path p) { return std::make_shared<const ly::Path>(std::move(p)); }

bool same_bounds(const std::optional<model::Bounds>& a, const model::Bounds& b) {
  return a && a->x == b.x && a->y == b.y && a->width == b.width && a->height == b.height;
}

std::string at_suffix(double x, double y) { return fmt::format(" at [{}, {}]", number(x), number(y)); }

std::string describe(const std::optional<Found>& f) {
  return f ? fmt::format("pid {} window {} layer {}", f->pid, f->window, f->layer) : std::string("none");
}

Layers build_layers(const std::shared_ptr<ly::Layer>& root, double scale) {
  Layers l;
  l.root = root;
  root->set("contentsScale", scale);

  l.edge = layer(ly::Kind::Plain, scale);
  l.edge->set("opacity", 0.0);
  l.glow = layer(ly::Kind::Plain, scale);
  l.glow->set("shadowOpacity", 0.34);
  l.glow->set("shadowRadius", 2.2);
  l.glow->set("shadowOffset", ly::Vec2{0, 0});
  l.glow_mask = layer(ly::Kind::Shape, scale);
  l.glow_mask->set("fillColor", WHITE);
  l.glow_mask->set("fillRule", std::string("evenOdd"));
  l.glow->set_mask(l.glow_mask);
  l.rim = layer(ly::Kind::Gradient, scale);
  l.rim->set("startPoint", ly::Vec2{0, 1});
  l.rim->set("endPoint", ly::Vec2{1, 0});
  l.rim->set("opacity", 0.95);
  l.rim_mask = layer(ly::Kind::Shape, scale);
  l.rim_mask->set("fillColor", std::monostate{});
  l.rim_mask->set("strokeColor", WHITE);
  l.rim_mask->set("lineWidth", 1.25);
  l.rim->set_mask(l.rim_mask);
  l.edge->add_sublayer(l.glow);
  l.edge->add_sublayer(l.rim);

  l.pill = layer(ly::Kind::Plain, scale);
  l.pill->set("anchorPoint", ly::Vec2{0, 0});
  l.pill->set("opacity", 0.0);
  l.pill_shadow = layer(ly::Kind::Shape, scale);
  l.pill_shadow->set("fillColor", std::monostate{});
  l.pill_shadow->set("shadowRadius", 4.0);
  l.pill_shadow->set("shadowOffset", ly::Vec2{0, -3});
  l.pill_edge_shadow = layer(ly::Kind::Shape, scale);
  l.pill_edge_shadow->set("fillColor", std::monostate{});
  l.pill_edge_shadow->set("shadowRadius", 1.0);
  l.pill_edge_shadow->set("shadowOffset", ly::Vec2{0, -1});
  l.pill_outline = layer(ly::Kind::Shape, scale);
  l.pill_outline->set("fillColor", std::monostate{});
  l.pill_outline->set("lineWidth", 1.0);
  l.pill_body = layer(ly::Kind::Plain, scale);
  l.body_mask = layer(ly::Kind::Shape, scale);
  l.body_mask->set("fillColor", WHITE);
  l.pill_body->set_mask(l.body_mask);
  l.body_gradient = layer(ly::Kind::Gradient, scale);
  l.body_gradient->set("startPoint", ly::Vec2{0.5, 1});
  l.body_gradient->set("endPoint", ly::Vec2{0.5, 0});
  l.inner_line = layer(ly::Kind::Shape, scale);
  l.inner_line->set("fillColor", std::monostate{});
  l.inner_line->set("strokeColor", ly::Color{1, 1, 1, 0.08});
  l.inner_line->set("lineWidth", 1.0);
  l.top_highlight = layer(ly::Kind::Shape, scale);
  l.top_highlight->set("fillColor", ly::Color{1, 1, 1, 0.28});
  l.top_highlight->set("fillRule", std::string("evenOdd"));
  l.pill_body->add_sublayer(l.body_gradient);
  l.pill_body->add_sublayer(l.inner_line);
  l.pill_body->add_sublayer(l.top_highlight);
  l.pill->add_sublayer(l.pill_shadow);
  l.pill->add_sublayer(l.pill_edge_shadow);
  l.pill->add_sublayer(l.pill_outline);
  l.pill->add_sublayer(l.pill_body);

  l.pointer = layer(ly::Kind::Plain, scale);
  l.pointer->set("opacity", 0.0);
  const auto arrow = shared(dart(0, 0));
  auto outline = [&](double radius, double drop) {
    auto o = layer(ly::Kind::Shape, scale);
    o->set("path", arrow);
    o->set("fillColor", WHITE);
    o->set("strokeColor", WHITE);
    o->set("lineWidth", 3.2);
    o->set("lineJoin", std::string("round"));
    o->set("shadowRadius", radius);
    o->set("shadowOffset", ly::Vec2{0, -drop});
    return o;
  };
  l.soft_outline = outline(2.5, 3);
  l.tight_outline = outline(0.5, 1);
  l.pointer_body = layer(ly::Kind::Gradient, scale);
  l.pointer_body->set_frame({-1, -18.87, 16.37, 19.87});
  l.pointer_body->set("startPoint", ly::Vec2{0.5, 1});
  l.pointer_body->set("endPoint", ly::Vec2{0.5, 0});
  l.pointer_body_mask = layer(ly::Kind::Shape, scale);
  l.pointer_body_mask->set_frame({0, 0, 16.37, 19.87});
  l.pointer_body_mask->set("path", shared(dart(1, 18.87)));
  l.pointer_body_mask->set("fillColor", WHITE);
  l.pointer_body_mask->set("strokeColor", WHITE);
  l.pointer_body_mask->set("lineWidth", 1.1);
  l.pointer_body_mask->set("lineJoin", std::string("round"));
  l.pointer_body->set_mask(l.pointer_body_mask);
  l.glint = layer(ly::Kind::Shape, scale);
  {
    ly::Path line;
    line.move_to(1.2, -2.6).line_to(2.55, -13.6);
    l.glint->set("path", shared(std::move(line)));
  }
  l.glint->set("fillColor", std::monostate{});
  l.glint->set("strokeColor", ly::Color{1, 1, 1, 0.42});
  l.glint->set("lineWidth", 0.8);
  l.glint->set("lineCap", std::string("round"));
  l.pointer->add_sublayer(l.soft_outline);
  l.pointer->add_sublayer(l.tight_outline);
  l.pointer->add_sublayer(l.pointer_body);
  l.pointer->add_sublayer(l.glint);

  root->add_sublayer(l.edge);
  root->add_sublayer(l.pill);
  root->add_sublayer(l.pointer);
  return l;
}

}  // namespace

std::unique_ptr<Overlay> Overlay::create(std::string name, const Palette& palette) {
  auto o = std::make_unique<Overlay>();
  ly::Transaction building(true);
  o->name = std::move(name);
  o->last_step = platform::clock::now();
  o->label_changed = o->last_step;
  const auto main = platform::screens::main_screen();
  const platform::Rect content = main ? main->frame : platform::Rect{0, 0, 1, 1};
  auto w = ow::create(content, 0, 2, false);
  w->set_released_when_closed(false);
  w->set_opaque(false);
  w->set_background_clear();
  w->set_has_shadow(false);
  w->set_ignores_mouse_events(true);
  w->set_hides_on_deactivate(false);
  w->set_sharing_type(0);
  w->set_collection_behavior(OVERLAY_BEHAVIOR);
  w->set_wants_layer(true);
  o->scale = w->backing_scale_factor();
  o->window = std::move(w);
  o->layers = build_layers(o->window->root_layer(), o->scale);
  for (auto& slot : o->slots) {
    slot = Slot::make(o->scale);
    o->layers.pill_body->add_sublayer(slot.container);
  }
  o->paint(palette);
  o->palette = palette;
  return o;
}

void Overlay::paint(const Palette& p) {
  auto& l = layers;
  for (auto* outline : {l.soft_outline.get(), l.tight_outline.get()}) outline->set("shadowColor", color(p.pointer_shadow));
  l.soft_outline->set("shadowOpacity", static_cast<double>(p.soft_shadow_opacity));
  l.soft_outline->set("shadowRadius", p.soft_shadow_radius);
  l.tight_outline->set("shadowOpacity", static_cast<double>(p.tight_shadow_opacity));
  // Pointer top exactly at the tip and pointer bottom 17.87 points below it, on a 19.87-point gradient.
  auto extend = [&](double k) {
    return Rgb{std::clamp(p.pointer_top.r + (p.pointer_bottom.r - p.pointer_top.r) * k, 0.0, 1.0),
               std::clamp(p.pointer_top.g + (p.pointer_bottom.g - p.pointer_top.g) * k, 0.0, 1.0),
               std::clamp(p.pointer_top.b + (p.pointer_bottom.b - p.pointer_top.b) * k, 0.0, 1.0)};
  };
  paint_gradient(*l.pointer_body, extend(-1 / 17.87), extend(18.87 / 17.87));
  l.pill_shadow->set("shadowColor", color(p.pill_shadow));
  l.pill_shadow->set("shadowOpacity", static_cast<double>(p.pill_shadow_opacity));
  l.pill_edge_shadow->set("shadowColor", color(p.pill_edge_shadow));
  l.pill_edge_shadow->set("shadowOpacity", static_cast<double>(p.pill_edge_shadow_opacity));
  l.pill_outline->set("strokeColor", color(p.pill_outline, p.pill_outline_alpha));
  paint_gradient(*l.body_gradient, p.pointer_top, p.pointer_bottom);
  l.glow->set("shadowColor", color(p.glow()));
  paint_gradient(*l.rim, p.rim_start, p.rim_end);
}

void Overlay::report(const std::string& text, const std::string& suffix) {
  if (last_report == text) return;
  std::fputs(fmt::format("debug: cursor[{}]: {}{}\n", trace::escaped(name), text, suffix).c_str(), stderr);
  last_report = text;
}

void Overlay::apply(const Command& command) {
  const auto now = platform::clock::now();
  std::visit(
      [&](const auto& c) {
        using C = std::decay_t<decltype(c)>;
        if constexpr (std::is_same_v<C, Track>) {
          if (input::STOPS.load() != c.generation) {
            report("refused: a stop overtook the batch");
            return;
          }
          auto s = model::Surface::read(c.surface);
          if (s) drive(*s);
        } else if constexpr (std::is_same_v<C, Point>) {
          point(c);
        } else if constexpr (std::is_same_v<C, Pulse>) {
          if (pointer_state == PointerState::Hidden) return;
          if (path) {
            pending_pulse = true;
          } else {
            pulse = 0.0;
          }
        } else if constexpr (std::is_same_v<C, Button>) {
          if (c.down) {
            if (!press_start) press_start = now;
            return;
          }
          if (press_start && std::chrono::duration<double>(now - *press_start).count() >= PRESS_SHRINK_AFTER) {
            pulse = RELEASE_PHASE;
          }
          press_start.reset();
        } else if constexpr (std::is_same_v<C, Label>) {
          if (c.text) {
            label = cut_label(*c.text);
          } else {
            label.reset();
          }
          label_deadline.reset();
        } else if constexpr (std::is_same_v<C, Finish>) {
          label_deadline = now + std::chrono::milliseconds(1200);
          press_start.reset();
        } else if constexpr (std::is_same_v<C, End>) {
          ended = true;
          surface.reset();
          tracked_display.reset();
          pointer_state = PointerState::Hidden;
          label.reset();
          label_deadline.reset();
          pending_pulse = false;
          press_start.reset();
          report("ended");
        }
      },
      static_cast<const Command::variant&>(command));
}

void Overlay::drive(const model::Surface& next) {
  const model::Target* before = surface ? surface->target() : nullptr;
  const bool was_screen = surface && surface->is_screen();
  if (next.is_screen()) {
    tracked_bounds.reset();
    if (!was_screen) pointer_state = PointerState::Hidden;
  } else {
    const auto& target = *next.target();
    tracked_bounds = cursor::tracked_bounds(target.window_id);
    if (tracked_bounds) {
      const auto& b = *tracked_bounds;
      if (auto display = display_at(b.x + b.width / 2, b.y + b.height / 2)) {
        tracked_display = display;
        place_on(*display);
        window->order(ow::Order::Above, target.window_id);
      }
    }
    if (!before || before->pid != target.pid || before->window_id != target.window_id) {
      pointer_state = PointerState::Hidden;
    }
  }
  surface = next;
  ended = false;
}

void Overlay::point(const Point& command) {
  if (!surface) return;
  std::optional<model::Target> target;
  if (command.anchor == Anchor::Window) {
    auto t = model::Target::read(command.target);
    if (!t) return;
    target = *t;
  }
  const auto top = front_window_at(command.x, command.y, true);
  bool acceptable = false;
  std::uint32_t above = 0;
  if (command.anchor == Anchor::Any) {
    acceptable = top.has_value();
    if (top) above = top->window;
  } else {
    acceptable = top && top->pid == target->pid && top->window == target->window_id;
    above = target->window_id;
  }
  const auto display = display_at(command.x, command.y);
  const auto suffix = at_suffix(command.x, command.y);
  if (!display || !acceptable) {
    const char* reason = !display                          ? "no display contains the point"
                         : command.anchor == Anchor::Any ? "no normal-level window is under the point"
                                                           : "the target window is not the topmost normal-level window there";
    report(fmt::format("hidden: {} (topmost normal-level window at the point: {}; topmost of any level: {})", reason,
                       describe(top), describe(front_window_at(command.x, command.y, false))),
           suffix);
    pointer_state = PointerState::Hidden;
    path.reset();
    return;
  }
  if (command.anchor == Anchor::Any) {
    if (!surface->is_screen()) drive(model::Surface::screen());
  } else {
    const auto* current = surface->target();
    if (!current || current->pid != target->pid || current->window_id != target->window_id) {
      drive(model::Surface::window(*target));
    }
  }
  place_on(*display);
  window->order(ow::Order::Above, above);
  report(fmt::format("shown above window {}: overlay window {} visible {} occlusion 0x{:x}", above, window->number(),
                     window->is_visible() ? "true" : "false", window->occlusion_state()),
         suffix);
  const Vec to{command.x, command.y};
  const bool was_hidden = pointer_state == PointerState::Hidden;
  pointer_state = command.anchor == Anchor::Any ? PointerState::Any : PointerState::Window;
  point_target = target;
  if (was_hidden || pointer_fade < 0.05) {
    position = to;
    heading.reset();
    path.reset();
    return;
  }
  const Vec goal = path ? path->destination : position;
  if (std::hypot(goal.x - to.x, goal.y - to.y) < 0.5) return;
  Run run;
  run.path = cursor_path::Path::plan(position, heading, to);
  run.duration = std::clamp(0.24 + 0.0004 * run.path.total, 0.24, 0.52);
  run.destination = to;
  path = std::move(run);
}

void Overlay::place_on(const model::Bounds& display) {
  if (same_bounds(placed_display, display)) return;
  placed_display = display;
  highlight.valid = false;
  // Window coordinates count from the primary display's bottom edge, whichever screen is main.
  const auto all = platform::screens::screens();
  const double height = all.empty() ? display.height : all.front().frame.height;
  window->set_frame({display.x, height - display.y - display.height, display.width, display.height}, false);
  window->set_content_view_frame({0, 0, display.width, display.height});
}

void Overlay::track(const std::vector<std::uint32_t>& overlay_windows) {
  const auto* target = surface ? surface->target() : nullptr;
  if (!target) return;
  tracked_bounds = cursor::tracked_bounds(target->window_id);
  if (tracked_bounds) {
    const auto& b = *tracked_bounds;
    if (auto display = display_at(b.x + b.width / 2, b.y + b.height / 2)) {
      if (!same_bounds(tracked_display, *display)) {
        tracked_display = display;
        const auto& d = *display;
        const bool inside = position.x >= d.x && position.y >= d.y && position.x < d.x + d.width && position.y < d.y + d.height;
        if (!inside) {
          pointer_state = PointerState::Hidden;
          path.reset();
        }
      }
      place_on(*display);
    }
  }
  const auto above = window_directly_above(target->window_id);
  if (!above || std::find(overlay_windows.begin(), overlay_windows.end(), *above) == overlay_windows.end()) {
    window->order(ow::Order::Above, target->window_id);
  }
}

}  // namespace macos::cursor
