// The agent cursor's motion path, palettes, label content and shapes, without a desktop.
#include <gtest/gtest.h>

#include <cmath>
#include <numbers>

#include "macos/presence/cursor_look.h"
#include "macos/presence/cursor_path.h"

namespace {

using macos::cursor::Part;
using macos::cursor::Rgb;
using macos::cursor_path::Path;
using macos::cursor_path::Vec;
namespace ly = platform::layers;

// The distance of a point from the curve, sampled finely.
double off_curve(const Path& p, Vec q) {
  double best = 1e9;
  for (int i = 0; i <= 20000; ++i) {
    const Vec c = p.at(i / 20000.0);
    best = std::min(best, std::hypot(c.x - q.x, c.y - q.y));
  }
  return best;
}

TEST(CursorPath, ShortPathsStayOnTheirCurve) {
  // A path of length 0 still has total 1 and ends at its destination.
  const Path still = Path::plan({10, 10}, std::nullopt, {10, 10});
  EXPECT_EQ(still.total, 1);
  EXPECT_EQ(still.sample(1).point, (Vec{10, 10}));
  // Shorter than a point: the raised total must not carry sampling past the end of the curve.
  const Path tiny = Path::plan({10, 10}, 0.3, {10.4, 10.2});
  for (double s : {0.0, 0.2, 0.45, 0.7, 1.0}) {
    const auto q = tiny.sample(s * tiny.total).point;
    EXPECT_LT(off_curve(tiny, q), 1e-3) << s;
  }
  EXPECT_NEAR(tiny.sample(tiny.total).point.x, 10.4, 1e-12);
  EXPECT_NEAR(tiny.sample(tiny.total).point.y, 10.2, 1e-12);
}

TEST(CursorPath, BowsToTheSideOfTheHeadingAndWalksEvenly) {
  struct Case {
    Vec end;
    std::optional<double> heading;
    double sign;  // of the sideways offset along (-u.y, u.x)
  };
  for (auto c : {Case{{100, 50}, std::nullopt, -1}, Case{{100, -50}, std::nullopt, 1}, Case{{100, 0}, std::numbers::pi / 2, 1},
                 Case{{100, 0}, -std::numbers::pi / 2, -1}}) {
    const Path p = Path::plan({0, 0}, c.heading, c.end);
    const double m = std::hypot(c.end.x, c.end.y);
    const Vec u{c.end.x / m, c.end.y / m};
    const double side = (p.c1.x - 0.35 * m * u.x) * -u.y + (p.c1.y - 0.35 * m * u.y) * u.x;
    EXPECT_NEAR(side, c.sign * 0.22 * m, 1e-9) << c.end.x << ", " << c.end.y;
  }
  // Samples lie on the curve; the heading at the end follows it.
  const Path p = Path::plan({0, 0}, std::nullopt, {300, 200});
  const auto mid = p.sample(p.total / 2).point;
  EXPECT_LT(off_curve(p, mid), 0.02);
  const auto end = p.sample(p.total);
  EXPECT_NEAR(end.heading, std::atan2(p.end.y - p.c2.y, p.end.x - p.c2.x), 1e-9);
}

TEST(CursorPalette, FollowsAppearanceAndAccent) {
  const macos::cursor::Accent accent{0.2, 0.4, 0.6, 1.0, 0.93, 0.0};
  const auto light = macos::cursor::palette_for(false, std::nullopt);
  const auto dark = macos::cursor::palette_for(true, std::nullopt);
  const auto tinted = macos::cursor::palette_for(false, accent);
  const auto dark_tinted = macos::cursor::palette_for(true, accent);

  EXPECT_EQ(light.pointer_top, (Rgb{0.431, 0.545, 1.0}));
  EXPECT_EQ(light.text, (Rgb{1, 1, 1}));
  EXPECT_EQ(dark.pointer_shadow, (Rgb{0, 0, 0}));
  EXPECT_EQ(dark.pill_shadow, (Rgb{0, 0, 0}));
  EXPECT_EQ(dark.tight_shadow_opacity, 0.6f);
  EXPECT_EQ(dark.soft_shadow_opacity, 0.3f);
  EXPECT_EQ(dark.soft_shadow_radius, 3);
  EXPECT_NEAR(tinted.pointer_top.r, 0.12 + 0.88 * 0.2, 1e-12);
  EXPECT_NEAR(tinted.pointer_top.b, 0.12 + 0.88 * 0.6, 1e-12);
  EXPECT_NEAR(tinted.pointer_shadow.g, 0.25 * 0.4, 1e-12);
  EXPECT_EQ(tinted.text, (Rgb{1.0, 0.93, 0.0}));
  EXPECT_EQ(tinted.dim_text_alpha, 0.8);
  EXPECT_NEAR(dark_tinted.rim_start.r, 0.1 + 0.9 * 0.2, 1e-12);
  EXPECT_EQ(dark_tinted.pill_outline, (Rgb{0, 0, 0}));
  // Channels are clamped.
  const auto bright = macos::cursor::palette_for(true, macos::cursor::Accent{1, 1, 1, 1, 1, 1});
  EXPECT_EQ(bright.pointer_top, (Rgb{1, 1, 1}));
}

TEST(CursorLabel, SplitsIntoDimAndBrightPartsAndKeyCaps) {
  using K = Part::Kind;
  struct Case {
    std::optional<std::string> label;
    std::vector<Part> parts;
  };
  const std::vector<Case> cases{
      {std::nullopt, {{K::Bright, "Thinking"}, {K::Spinner, ""}}},
      {"Scrolling", {{K::Bright, "Scrolling"}}},
      {"Typing hello world", {{K::Dim, "Typing"}, {K::Bright, "hello world"}}},
      {"Pressing \u2318C", {{K::Dim, "Pressing"}, {K::Cap, "\u2318C"}}},
      {"Pressing \u2318\u21e7Tab", {{K::Dim, "Pressing"}, {K::Cap, "\u2318\u21e7"}, {K::Cap, "Tab"}}},
      {"Pressing Return", {{K::Dim, "Pressing"}, {K::Cap, "Return"}}},
      {"Pressing \u2318", {{K::Dim, "Pressing"}, {K::Cap, "\u2318"}}},
      {"Pressing a", {{K::Dim, "Pressing"}, {K::Bright, "a"}}},
      {"Pressing \u00e9t\u00e9", {{K::Dim, "Pressing"}, {K::Bright, "\u00e9t\u00e9"}}},
      {"Pressing ", {{K::Dim, "Pressing"}, {K::Bright, ""}}},
  };
  for (const auto& c : cases) EXPECT_EQ(macos::cursor::label_parts(c.label), c.parts) << c.label.value_or("(none)");
}

TEST(CursorLabel, CutsLongLabelsAndKeepsThePillWithinBounds) {
  const std::string eighty(80, 'x');
  EXPECT_EQ(macos::cursor::cut_label(eighty), eighty);
  EXPECT_EQ(macos::cursor::cut_label(eighty + "y"), std::string(79, 'x') + "\u2026");
  std::string wide;
  for (int i = 0; i < 81; ++i) wide += "\u00e9";
  std::string cut;
  for (int i = 0; i < 79; ++i) cut += "\u00e9";
  EXPECT_EQ(macos::cursor::cut_label(wide), cut + "\u2026");

  const auto palette = macos::cursor::palette_for(false, std::nullopt);
  struct Case {
    std::string label;
    double width;
  };
  // 12-point text advances 7.2 a character; 10-point semibold caps 6.2.
  for (const auto& c : {Case{"Go", 31}, Case{"Pressing \u2318", 16 + 58 + 4 + 1 + 15}, Case{"Clicking " + std::string(79, 'w'), 300}}) {
    auto slot = macos::cursor::Slot::make(2);
    macos::cursor::build_label(slot, c.label, palette, 2);
    EXPECT_EQ(slot.width, c.width) << c.label;
    for (const auto& part : slot.container->sublayers()) {
      const auto pos = part->get_as<ly::Vec2>("position");
      const auto bounds = part->get_as<ly::Box>("bounds");
      if (pos && bounds) {
        EXPECT_LE(pos->x + bounds->width, 284 + 1e-9) << c.label;
      }
    }
  }
}

TEST(CursorShapes, CornersShrinkToFitAndSquareAtRadiusZero) {
  // Narrower than 4 points: every corner's radius is half the width.
  const auto narrow = macos::cursor::notched({0, 0, 3, 20}, 0);
  for (const auto& e : narrow.elements()) {
    if (e.op == ly::PathElement::Op::ArcTo) {
      EXPECT_EQ(e.v[4], 1.5);
    }
  }
  const auto pill = macos::cursor::notched({0, 0, 100, 20}, 2);
  std::vector<double> radii;
  for (const auto& e : pill.elements()) {
    if (e.op == ly::PathElement::Op::ArcTo) radii.push_back(e.v[4]);
  }
  EXPECT_EQ(radii, (std::vector<double>{6, 2, 6, 6})) << "side 2 tightens the bottom-right corner";
  // Radius 0: every curve collapses onto its corner.
  const auto square = macos::cursor::continuous({5, 5, 50, 30}, 0);
  for (const auto& e : square.elements()) {
    if (e.op != ly::PathElement::Op::Curve) continue;
    EXPECT_TRUE((e.v[4] == 5 || e.v[4] == 55) && (e.v[5] == 5 || e.v[5] == 35));
  }
}

}  // namespace
