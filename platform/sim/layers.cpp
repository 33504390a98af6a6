// Layer trees: records of what was set, read back by tests and the control socket.
#include "platform/layers.h"

#include <atomic>

namespace platform::layers {
namespace {

std::recursive_mutex& tree_lock() {
  static auto* m = new std::recursive_mutex();  // never destroyed: the main thread may outlive statics
  return *m;
}

// A thread inside a transaction already holds the lock.
thread_local int transaction_depth = 0;
thread_local bool actions_disabled = false;

std::atomic<std::uint64_t> implicit_count{0};
std::atomic<std::uint64_t> commit_count{0};

struct Held {
  std::unique_lock<std::recursive_mutex> lock;
  Held() {
    if (transaction_depth == 0) lock = std::unique_lock(tree_lock());
  }
};

nlohmann::json color_json(const Color& c) { return nlohmann::json::array({c.r, c.g, c.b, c.a}); }

nlohmann::json value_json(const Value& v) {
  struct Visit {
    nlohmann::json operator()(std::monostate) const { return nullptr; }
    nlohmann::json operator()(bool b) const { return b; }
    nlohmann::json operator()(double d) const { return d; }
    nlohmann::json operator()(const Vec2& p) const { return nlohmann::json::array({p.x, p.y}); }
    nlohmann::json operator()(const Box& b) const { return nlohmann::json::array({b.x, b.y, b.width, b.height}); }
    nlohmann::json operator()(const Color& c) const { return color_json(c); }
    nlohmann::json operator()(const Transform& t) const { return t.m; }
    nlohmann::json operator()(const std::vector<Color>& cs) const {
      auto out = nlohmann::json::array();
      for (auto& c : cs) out.push_back(color_json(c));
      return out;
    }
    nlohmann::json operator()(const PathRef& p) const { return p ? p->to_json() : nlohmann::json(nullptr); }
    nlohmann::json operator()(const std::string& s) const { return s; }
  };
  return std::visit(Visit{}, v);
}

const char* kind_name(Kind k) {
  switch (k) {
    case Kind::Plain: return "plain";
    case Kind::Shape: return "shape";
    case Kind::Gradient: return "gradient";
    case Kind::Text: return "text";
  }
  return "plain";
}

const char* cap_name(LineCap c) {
  switch (c) {
    case LineCap::Butt: return "butt";
    case LineCap::Round: return "round";
    case LineCap::Square: return "square";
  }
  return "butt";
}

const char* join_name(LineJoin j) {
  switch (j) {
    case LineJoin::Miter: return "miter";
    case LineJoin::Round: return "round";
    case LineJoin::Bevel: return "bevel";
  }
  return "miter";
}

// UTF-8 lead bytes count one scalar value each.
std::size_t scalars(std::string_view s) {
  std::size_t n = 0;
  for (unsigned char c : s)
    if ((c & 0xC0) != 0x80) ++n;
  return n;
}

PathElement element(PathElement::Op op, std::array<double, 6> v) {
  PathElement e;
  e.op = op;
  e.v = v;
  return e;
}

}  // namespace

bool operator==(const PathElement& a, const PathElement& b) {
  return a.op == b.op && a.v == b.v && a.cap == b.cap && a.join == b.join &&
         (a.of == b.of || (a.of && b.of && *a.of == *b.of));
}

Path& Path::move_to(double x, double y) {
  elements_.push_back(element(PathElement::Op::Move, {x, y}));
  return *this;
}

Path& Path::line_to(double x, double y) {
  elements_.push_back(element(PathElement::Op::Line, {x, y}));
  return *this;
}

Path& Path::curve_to(double c1x, double c1y, double c2x, double c2y, double x, double y) {
  elements_.push_back(element(PathElement::Op::Curve, {c1x, c1y, c2x, c2y, x, y}));
  return *this;
}

Path& Path::arc_to(double x1, double y1, double x2, double y2, double radius) {
  elements_.push_back(element(PathElement::Op::ArcTo, {x1, y1, x2, y2, radius}));
  return *this;
}

Path& Path::add_rect(double x, double y, double width, double height) {
  elements_.push_back(element(PathElement::Op::Rect, {x, y, width, height}));
  return *this;
}

Path& Path::close() {
  elements_.push_back(element(PathElement::Op::Close, {}));
  return *this;
}

Path& Path::add_path(const Path& other) {
  elements_.insert(elements_.end(), other.elements_.begin(), other.elements_.end());
  return *this;
}

Path Path::stroked(PathRef path, double width, LineCap cap, LineJoin join, double miter_limit) {
  Path out;
  PathElement e = element(PathElement::Op::Stroke, {width, miter_limit});
  e.of = std::move(path);
  e.cap = cap;
  e.join = join;
  out.elements_.push_back(std::move(e));
  return out;
}

nlohmann::json Path::to_json() const {
  auto out = nlohmann::json::array();
  for (const auto& e : elements_) {
    const auto& v = e.v;
    switch (e.op) {
      case PathElement::Op::Move: out.push_back({{"move", {v[0], v[1]}}}); break;
      case PathElement::Op::Line: out.push_back({{"line", {v[0], v[1]}}}); break;
      case PathElement::Op::Curve: out.push_back({{"curve", {v[0], v[1], v[2], v[3], v[4], v[5]}}}); break;
      case PathElement::Op::ArcTo: out.push_back({{"arc_to", {v[0], v[1], v[2], v[3], v[4]}}}); break;
      case PathElement::Op::Rect: out.push_back({{"rect", {v[0], v[1], v[2], v[3]}}}); break;
      case PathElement::Op::Close: out.push_back({{"close", true}}); break;
      case PathElement::Op::Stroke:
        out.push_back({{"stroke",
                        {{"width", v[0]},
                         {"miter_limit", v[1]},
                         {"cap", cap_name(e.cap)},
                         {"join", join_name(e.join)},
                         {"path", e.of ? e.of->to_json() : nlohmann::json(nullptr)}}}});
        break;
    }
  }
  return out;
}

Value* Layer::find(std::string_view name) {
  for (auto& [n, v] : properties_)
    if (n == name) return &v;
  return nullptr;
}

const Value* Layer::find(std::string_view name) const {
  for (auto& [n, v] : properties_)
    if (n == name) return &v;
  return nullptr;
}

void Layer::set(std::string_view name, Value value) {
  Held held;
  if (attached_ && !actions_disabled) implicit_count.fetch_add(1, std::memory_order_relaxed);
  if (auto* v = find(name)) {
    *v = std::move(value);
  } else {
    properties_.emplace_back(name, std::move(value));
  }
}

void Layer::set_frame(const Box& frame) {
  Held held;
  Vec2 anchor{0.5, 0.5};
  if (auto* a = find("anchorPoint"); a && std::holds_alternative<Vec2>(*a)) anchor = std::get<Vec2>(*a);
  set("bounds", Box{0, 0, frame.width, frame.height});
  set("position", Vec2{frame.x + anchor.x * frame.width, frame.y + anchor.y * frame.height});
}

std::optional<Value> Layer::get(std::string_view name) const {
  Held held;
  if (auto* v = find(name)) return *v;
  return std::nullopt;
}

void Layer::add_sublayer(std::shared_ptr<Layer> layer) {
  Held held;
  layer->attached_ = true;
  sublayers_.push_back(std::move(layer));
}

void Layer::remove_sublayers() {
  Held held;
  for (auto& l : sublayers_) l->attached_ = false;
  sublayers_.clear();
}

std::vector<std::shared_ptr<Layer>> Layer::sublayers() const {
  Held held;
  return sublayers_;
}

void Layer::set_mask(std::shared_ptr<Layer> mask) {
  Held held;
  if (mask) mask->attached_ = true;
  mask_ = std::move(mask);
}

std::shared_ptr<Layer> Layer::mask() const {
  Held held;
  return mask_;
}

nlohmann::json Layer::to_json() const {
  Held held;
  nlohmann::json out = nlohmann::json::object();
  for (const auto& [name, value] : properties_) out[std::string(name)] = value_json(value);
  out["kind"] = kind_name(kind_);
  auto subs = nlohmann::json::array();
  for (const auto& l : sublayers_) subs.push_back(l->to_json());
  out["sublayers"] = std::move(subs);
  if (mask_) out["mask"] = mask_->to_json();
  return out;
}

Transaction::Transaction(bool disable_actions) : lock_(tree_lock()), previous_disabled_(actions_disabled) {
  ++transaction_depth;
  actions_disabled = disable_actions || previous_disabled_;
}

Transaction::~Transaction() {
  --transaction_depth;
  actions_disabled = previous_disabled_;
  commit_count.fetch_add(1, std::memory_order_relaxed);
}

std::uint64_t implicit_changes() { return implicit_count.load(std::memory_order_relaxed); }
std::uint64_t commits() { return commit_count.load(std::memory_order_relaxed); }

FontMetrics font_metrics(double size, Weight) { return {0.95 * size, -0.25 * size, 0.7 * size}; }

double text_width(std::string_view utf8, double size, Weight weight) {
  const double advance = weight == Weight::Semibold ? 0.62 : 0.6;
  return static_cast<double>(scalars(utf8)) * advance * size;
}

}  // namespace platform::layers
