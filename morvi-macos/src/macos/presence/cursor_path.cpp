#include "macos/presence/cursor_path.h"

#include <algorithm>
#include <cmath>

namespace macos::cursor_path {

Vec Path::at(double t) const {
  const double u = 1 - t;
  const double a = u * u * u, b = 3 * u * u * t, c = 3 * u * t * t, d = t * t * t;
  return {a * start.x + b * c1.x + c * c2.x + d * end.x, a * start.y + b * c1.y + c * c2.y + d * end.y};
}

Path Path::plan(Vec s, std::optional<double> heading, Vec e) {
  const Vec d{e.x - s.x, e.y - s.y};
  const double m = std::max(std::hypot(d.x, d.y), 1.0);
  const Vec u{d.x / m, d.y / m};
  double side = 0;
  if (heading) {
    side = std::sin(*heading) * u.x - std::cos(*heading) * u.y >= 0 ? 1 : -1;
  } else {
    side = d.x * d.y >= 0 ? -1 : 1;
  }
  const Vec n{0.22 * m * side * -u.y, 0.22 * m * side * u.x};
  Path p;
  p.start = s;
  p.end = e;
  p.c1 = {s.x + 0.35 * m * u.x + n.x, s.y + 0.35 * m * u.y + n.y};
  p.c2 = {e.x - 0.35 * m * u.x + 0.6 * n.x, e.y - 0.35 * m * u.y + 0.6 * n.y};
  p.lengths[0] = 0;
  Vec prev = s;
  for (int i = 1; i <= STEPS; ++i) {
    const Vec q = p.at(static_cast<double>(i) / STEPS);
    p.lengths[static_cast<std::size_t>(i)] = p.lengths[static_cast<std::size_t>(i - 1)] + std::hypot(q.x - prev.x, q.y - prev.y);
    prev = q;
  }
  p.total = std::max(p.lengths[STEPS], 1.0);
  return p;
}

Sample Path::sample(double distance) const {
  const double s = std::clamp(distance, 0.0, total);
  // The first entry at or past s, kept within 1..STEPS.
  auto it = std::lower_bound(lengths.begin() + 1, lengths.end(), s);
  const auto k = static_cast<std::size_t>(std::clamp<std::ptrdiff_t>(it - lengths.begin(), 1, STEPS));
  const double span = lengths[k] - lengths[k - 1];
  const double f = span > 0 ? (s - lengths[k - 1]) / span : 0;
  // A curve shorter than the raised total would be sampled past its end: stay on it.
  const double t = std::clamp((static_cast<double>(k - 1) + f) / STEPS, 0.0, 1.0);
  const double u = 1 - t;
  Vec dv{3 * u * u * (c1.x - start.x) + 6 * u * t * (c2.x - c1.x) + 3 * t * t * (end.x - c2.x),
         3 * u * u * (c1.y - start.y) + 6 * u * t * (c2.y - c1.y) + 3 * t * t * (end.y - c2.y)};
  if (std::hypot(dv.x, dv.y) < 1e-6) dv = {end.x - start.x, end.y - start.y};
  return {at(t), std::atan2(dv.y, dv.x)};
}

}  // namespace macos::cursor_path
