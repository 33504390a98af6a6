// Layer trees in the manner of the platform's compositing layers: plain, shape, gradient and text
// layers with named properties, sublayers and masks, paths kept as the list of elements they were
// built from, transactions, and fixed text metrics. Nothing is drawn: a tree only records what its
// owner set, so that tests and the control socket can read it back.
//
// Property names stay the platform's own ("opacity", "position", "bounds", "anchorPoint",
// "transform", "colors", "path", "shadowColor", ...). Layers are changed on one thread (the main
// thread) and may be read from any other: every change and every read takes the trees' one lock,
// which a transaction holds for its whole length.
#pragma once

#include <array>
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include <nlohmann/json.hpp>

namespace platform::layers {

struct Color {
  double r = 0, g = 0, b = 0, a = 1;
  friend bool operator==(const Color&, const Color&) = default;
};

struct Vec2 {
  double x = 0, y = 0;
  friend bool operator==(const Vec2&, const Vec2&) = default;
};

struct Box {
  double x = 0, y = 0, width = 0, height = 0;
  friend bool operator==(const Box&, const Box&) = default;
};

// A 4 x 4 transform, row by row (m11 ... m44), as the platform keeps it.
struct Transform {
  std::array<double, 16> m{1, 0, 0, 0, 0, 1, 0, 0, 0, 0, 1, 0, 0, 0, 0, 1};
  static Transform scale(double sx, double sy, double sz) {
    Transform t;
    t.m[0] = sx;
    t.m[5] = sy;
    t.m[10] = sz;
    return t;
  }
  friend bool operator==(const Transform&, const Transform&) = default;
};

enum class LineCap : std::uint8_t { Butt, Round, Square };
enum class LineJoin : std::uint8_t { Miter, Round, Bevel };

class Path;
using PathRef = std::shared_ptr<const Path>;

// One element of a path. Move and Line: (x, y); Curve: control 1, control 2, end; ArcTo: the
// corner (x1, y1), the point it turns towards (x2, y2) and the radius; Rect: x, y, width, height;
// Stroke: the outline of `of` stroked `width` wide.
struct PathElement {
  enum class Op : std::uint8_t { Move, Line, Curve, ArcTo, Rect, Close, Stroke };
  Op op = Op::Move;
  std::array<double, 6> v{};
  PathRef of;
  LineCap cap = LineCap::Butt;
  LineJoin join = LineJoin::Miter;
  friend bool operator==(const PathElement& a, const PathElement& b);
};

class Path {
 public:
  Path& move_to(double x, double y);
  Path& line_to(double x, double y);
  Path& curve_to(double c1x, double c1y, double c2x, double c2y, double x, double y);
  // An arc tangent to the line from the current point to (x1, y1) and to the line from there to
  // (x2, y2).
  Path& arc_to(double x1, double y1, double x2, double y2, double radius);
  Path& add_rect(double x, double y, double width, double height);
  Path& close();
  Path& add_path(const Path& other);
  // The outline of `path` stroked with these settings (the platform's stroked copy).
  static Path stroked(PathRef path, double width, LineCap cap, LineJoin join, double miter_limit);

  const std::vector<PathElement>& elements() const { return elements_; }
  nlohmann::json to_json() const;
  friend bool operator==(const Path&, const Path&) = default;

 private:
  std::vector<PathElement> elements_;
};

enum class Kind : std::uint8_t { Plain, Shape, Gradient, Text };

// std::monostate stands for the platform's nil ("no fill").
using Value = std::variant<std::monostate, bool, double, Vec2, Box, Color, Transform, std::vector<Color>, PathRef, std::string>;

class Layer {
 public:
  explicit Layer(Kind kind) : kind_(kind) {}
  static std::shared_ptr<Layer> make(Kind kind) { return std::make_shared<Layer>(kind); }

  Kind kind() const { return kind_; }

  // Sets a property by its platform name; `name` must outlive the layer (a literal).
  void set(std::string_view name, Value value);
  // Sets "position" and "bounds" as the platform's frame does, through the anchor point.
  void set_frame(const Box& frame);
  std::optional<Value> get(std::string_view name) const;
  template <typename T>
  std::optional<T> get_as(std::string_view name) const {
    auto v = get(name);
    if (!v) return std::nullopt;
    if (auto* t = std::get_if<T>(&*v)) return *t;
    return std::nullopt;
  }

  void add_sublayer(std::shared_ptr<Layer> layer);
  void remove_sublayers();
  std::vector<std::shared_ptr<Layer>> sublayers() const;
  void set_mask(std::shared_ptr<Layer> mask);
  std::shared_ptr<Layer> mask() const;

  // {"kind", "sublayers", "mask"?, and every property set}; colours as [r, g, b, a].
  nlohmann::json to_json() const;

 private:
  Value* find(std::string_view name);
  const Value* find(std::string_view name) const;

  Kind kind_;
  bool attached_ = false;  // some layer holds it as a sublayer or mask
  std::vector<std::pair<std::string_view, Value>> properties_;
  std::vector<std::shared_ptr<Layer>> sublayers_;
  std::shared_ptr<Layer> mask_;
};

// Groups the changes of one frame. With actions disabled, changes to attached layers take effect
// at once; otherwise the platform would animate them (counted by implicit_changes).
class Transaction {
 public:
  explicit Transaction(bool disable_actions);
  ~Transaction();
  Transaction(const Transaction&) = delete;
  Transaction& operator=(const Transaction&) = delete;

 private:
  std::unique_lock<std::recursive_mutex> lock_;
  bool previous_disabled_;
};

// Changes of attached layers made outside a transaction with actions disabled, since start.
std::uint64_t implicit_changes();
// Transactions committed since start.
std::uint64_t commits();

// Fixed text metrics: every character (Unicode scalar value) advances 0.6 of the font size
// (semibold 0.62); ascender 0.95, descender -0.25 and cap height 0.7 of the size.
enum class Weight : std::uint8_t { Medium, Semibold };
struct FontMetrics {
  double ascender = 0;
  double descender = 0;  // negative
  double cap_height = 0;
};
FontMetrics font_metrics(double size, Weight weight);
double text_width(std::string_view utf8, double size, Weight weight);

}  // namespace platform::layers
