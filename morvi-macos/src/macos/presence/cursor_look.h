// What an agent cursor looks like: its shapes, its palette and the pieces of its label.
#pragma once

#include <array>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "platform/layers.h"

namespace macos::cursor {

namespace ly = platform::layers;

struct Rgb {
  double r = 0, g = 0, b = 0;
  friend bool operator==(const Rgb&, const Rgb&) = default;
};

// Fill red, green, blue and ink red, green, blue, each in 0..1.
using Accent = std::array<double, 6>;

struct Palette {
  Rgb pointer_top, pointer_bottom, rim_start, rim_end, pointer_shadow;
  double soft_shadow_radius = 2.5;
  Rgb pill_shadow, pill_edge_shadow, pill_outline;
  double pill_outline_alpha = 0.3;
  Rgb text;
  double dim_text_alpha = 0.66;
  float tight_shadow_opacity = 0.38f, soft_shadow_opacity = 0.14f, pill_shadow_opacity = 0.5f,
        pill_edge_shadow_opacity = 0.16f;

  Rgb glow() const;
  friend bool operator==(const Palette&, const Palette&) = default;
};

Palette palette_for(bool dark, const std::optional<Accent>& accent);

ly::Color color(const Rgb& c, double alpha = 1);

// Closed paths: the pointer's dart with its tip at (x, y); a rounded rectangle with
// curvature-continuous corners; a rounded rectangle whose corner nearest the pointer (side 0 to 3)
// is the tight one.
ly::Path dart(double x, double y);
ly::Path continuous(const ly::Box& rect, double radius);
ly::Path notched(const ly::Box& rect, int side);

// A text layer and the height of the middle of its capitals above its bottom edge.
std::pair<std::shared_ptr<ly::Layer>, double> text_layer(const std::string& text, bool semibold, double size,
                                                         const Rgb& colour, double alpha, double scale);

void paint_gradient(ly::Layer& gradient, const Rgb& first, const Rgb& second);

// One piece of label content.
struct Part {
  enum class Kind { Dim, Bright, Cap, Spinner };
  Kind kind = Kind::Bright;
  std::string text;
  friend bool operator==(const Part&, const Part&) = default;
};

// The pieces a label shows: "Thinking" and a spinner for none; a dim first word and a bright rest;
// key caps after "Pressing".
std::vector<Part> label_parts(const std::optional<std::string>& label);

// One of a pill's two label slots.
struct Slot {
  std::vector<std::shared_ptr<ly::Layer>> parts;  // animated by the frame step: the spinner's dots
  std::shared_ptr<ly::Layer> container;
  std::shared_ptr<ly::Layer> spinner;
  double width = 16;

  static Slot make(double scale);
  void clear();
};

// Builds the label's content into an emptied slot and sets the slot's pill width.
void build_label(Slot& slot, const std::optional<std::string>& label, const Palette& palette, double scale);

// Cuts a label longer than 80 characters to 79 and an ellipsis.
std::string cut_label(const std::string& text);

}  // namespace macos::cursor
