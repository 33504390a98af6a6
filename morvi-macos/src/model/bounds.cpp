#include "model/bounds.h"

#include "model/compact.h"

namespace model {

bool Bounds::pinned(const Bounds& outer) const {
  // Comparisons with NaN are false, so a NaN rectangle is never pinned.
  if (height <= 1) {
    if (y <= outer.y || y + height >= outer.y + outer.height - 1) return true;
  }
  if (width <= 1) return x <= outer.x || x + width >= outer.x + outer.width - 1;
  return false;
}

namespace {
const params::Record<Bounds>& shape() {
  static const params::Record<Bounds> r{"Bounds",
                                        {params::required("x", &Bounds::x, params::f64),
                                         params::required("y", &Bounds::y, params::f64),
                                         params::required("width", &Bounds::width, params::f64),
                                         params::required("height", &Bounds::height, params::f64)}};
  return r;
}
}  // namespace

params::Read<Bounds> Bounds::read(const nlohmann::json& value) {
  params::Dialect dialect(NULL_WORD);
  return params::read(value, shape());
}

nlohmann::json to_json(const Bounds& b) {
  // In key order, each member placed at the end (one per node of every tree).
  nlohmann::json out = nlohmann::json::object();
  auto& members = out.get_ref<nlohmann::json::object_t&>();
  members.emplace_hint(members.end(), "height", compact::number_value(b.height));
  members.emplace_hint(members.end(), "width", compact::number_value(b.width));
  members.emplace_hint(members.end(), "x", compact::number_value(b.x));
  members.emplace_hint(members.end(), "y", compact::number_value(b.y));
  return out;
}

void to_json(nlohmann::json& out, const Bounds& bounds) { out = to_json(bounds); }

void write_compact(std::string& out, const Bounds& b) {
  out.push_back('{');
  compact::key(out, "x", true);
  compact::number(out, b.x);
  compact::key(out, "y");
  compact::number(out, b.y);
  compact::key(out, "width");
  compact::number(out, b.width);
  compact::key(out, "height");
  compact::number(out, b.height);
  out.push_back('}');
}

std::string to_string(const Bounds& b) {
  return fmt::format("Bounds {{ x: {}, y: {}, width: {}, height: {} }}", params::float_text(b.x),
                     params::float_text(b.y), params::float_text(b.width), params::float_text(b.height));
}

}  // namespace model
