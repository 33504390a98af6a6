#include "macos/presence/cursor_look.h"

#include <algorithm>
#include <cmath>

namespace macos::cursor {
namespace {

double unit(double v) { return std::clamp(v, 0.0, 1.0); }

Rgb clamped(Rgb c) { return {unit(c.r), unit(c.g), unit(c.b)}; }

// a + k x f, per channel.
Rgb lift(double a, double k, const Rgb& f) { return clamped({a + k * f.r, a + k * f.g, a + k * f.b}); }

}  // namespace

Rgb Palette::glow() const {
  return clamped({(rim_start.r + rim_end.r) / 2, (rim_start.g + rim_end.g) / 2, (rim_start.b + rim_end.b) / 2});
}

Palette palette_for(bool dark, const std::optional<Accent>& accent) {
  Palette p;
  if (!accent) {
    if (!dark) {
      p.pointer_top = {0.431, 0.545, 1.0};
      p.pointer_bottom = {0.2, 0.322, 0.871};
      p.rim_start = {0.231, 0.365, 0.91};
      p.rim_end = {0.416, 0.31, 0.878};
      p.pointer_shadow = {0.063, 0.102, 0.314};
      p.pill_shadow = {0.231, 0.365, 0.91};
      p.pill_edge_shadow = {0.078, 0.118, 0.353};
      p.pill_outline = {0.11, 0.165, 0.549};
    } else {
      p.pointer_top = {0.49, 0.592, 1.0};
      p.pointer_bottom = {0.231, 0.361, 0.941};
      p.rim_start = {0.271, 0.416, 0.965};
      p.rim_end = {0.541, 0.451, 1.0};
    }
    p.text = {1, 1, 1};
    p.dim_text_alpha = 0.66;
  } else {
    const Rgb f{(*accent)[0], (*accent)[1], (*accent)[2]};
    const Rgb ink = clamped({(*accent)[3], (*accent)[4], (*accent)[5]});
    if (!dark) {
      p.pointer_top = lift(0.12, 0.88, f);
      p.pointer_bottom = lift(0, 0.9, f);
      p.rim_start = lift(0, 1, f);
      p.rim_end = lift(0, 0.82, f);
      p.pointer_shadow = lift(0, 0.25, f);
      p.pill_shadow = lift(0, 1, f);
      p.pill_edge_shadow = lift(0, 0.3, f);
      p.pill_outline = lift(0, 0.55, f);
    } else {
      p.pointer_top = lift(0.14, 0.86, f);
      p.pointer_bottom = lift(0, 0.96, f);
      p.rim_start = lift(0.1, 0.9, f);
      p.rim_end = lift(0, 0.88, f);
    }
    p.text = ink;
    p.dim_text_alpha = 0.8;
  }
  // Dark leaves every shadow and the pill outline black (the defaults above).
  p.soft_shadow_radius = dark ? 3 : 2.5;
  p.pill_outline_alpha = dark ? 0.45 : 0.3;
  if (dark) {
    p.tight_shadow_opacity = 0.6f;
    p.soft_shadow_opacity = 0.3f;
    p.pill_shadow_opacity = 0.45f;
    p.pill_edge_shadow_opacity = 0.45f;
  }
  return p;
}

ly::Color color(const Rgb& c, double alpha) { return {c.r, c.g, c.b, alpha}; }

ly::Path dart(double x, double y) {
  ly::Path p;
  p.move_to(x, y).line_to(x + 2.19, y - 17.87).line_to(x + 5.75, y - 9.96).line_to(x + 14.37, y - 10.83).close();
  return p;
}

ly::Path continuous(const ly::Box& rect, double radius) {
  const double x = rect.x, w = rect.width, h = rect.height;
  const double g = std::min(std::max(radius, 0.0), std::min(w, h) * 0.5 / 1.52866483);
  const double L = 1.52866483 * g;
  const double k1 = g * 1.08849323, k2 = g * 0.86840689, k3 = g * 0.63149399, k4 = g * 0.074911,
               k5 = g * 0.37282392, k6 = g * 0.16905899;
  const double R = x + w, B = rect.y, T = rect.y + h;
  ly::Path p;
  p.move_to(x + L, B).line_to(R - L, B);
  p.curve_to(R - k1, B, R - k2, B, R - k3, B + k4);
  p.curve_to(R - k5, B + k6, R - k6, B + k5, R - k4, B + k3);
  p.curve_to(R, B + k2, R, B + k1, R, B + L);
  p.line_to(R, T - L);
  p.curve_to(R, T - k1, R, T - k2, R - k4, T - k3);
  p.curve_to(R - k6, T - k5, R - k5, T - k6, R - k3, T - k4);
  p.curve_to(R - k2, T, R - k1, T, R - L, T);
  p.line_to(x + L, T);
  p.curve_to(x + k1, T, x + k2, T, x + k3, T - k4);
  p.curve_to(x + k5, T - k6, x + k6, T - k5, x + k4, T - k3);
  p.curve_to(x, T - k2, x, T - k1, x, T - L);
  p.line_to(x, B + L);
  p.curve_to(x, B + k1, x, B + k2, x + k4, B + k3);
  p.curve_to(x + k6, B + k5, x + k5, B + k6, x + k3, B + k4);
  p.curve_to(x + k2, B, x + k1, B, x + L, B);
  p.close();
  return p;
}

ly::Path notched(const ly::Box& rect, int side) {
  const double x = rect.x, y = rect.y, w = rect.width, h = rect.height;
  const double m = std::max(std::min(w / 2, h / 2), 0.0);
  const double small = std::min(m, 2.0), large = std::min(m, 6.0);
  const double tl = side == 0 ? small : large, tr = side == 1 ? small : large, br = side == 2 ? small : large,
               bl = side == 3 ? small : large;
  const double T = y + h, R = x + w;
  ly::Path p;
  p.move_to(x + tl, T);
  p.arc_to(R, T, R, y, tr);
  p.arc_to(R, y, x, y, br);
  p.arc_to(x, y, x, T, bl);
  p.arc_to(x, T, R, T, tl);
  p.close();
  return p;
}

std::pair<std::shared_ptr<ly::Layer>, double> text_layer(const std::string& text, bool semibold, double size,
                                                         const Rgb& colour, double alpha, double scale) {
  const auto weight = semibold ? ly::Weight::Semibold : ly::Weight::Medium;
  const auto metrics = ly::font_metrics(size, weight);
  auto layer = ly::Layer::make(ly::Kind::Text);
  layer->set("contentsScale", scale);
  layer->set("font", std::string(semibold ? "system-semibold" : "system-medium"));
  layer->set("string", text);
  layer->set("truncationMode", std::string("end"));
  layer->set("fontSize", size);
  layer->set("foregroundColor", color(colour, alpha));
  layer->set("anchorPoint", ly::Vec2{0, 0});
  layer->set("bounds", ly::Box{0, 0, std::ceil(ly::text_width(text, size, weight)), metrics.ascender - metrics.descender});
  return {layer, metrics.cap_height * 0.5 - metrics.descender};
}

void paint_gradient(ly::Layer& gradient, const Rgb& first, const Rgb& second) {
  gradient.set("colors", std::vector<ly::Color>{color(first), color(second)});
}

}  // namespace macos::cursor
