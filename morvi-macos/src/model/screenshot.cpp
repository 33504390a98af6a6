#include "model/screenshot.h"

#include "model/compact.h"

namespace model {

nlohmann::json to_json(const Screenshot& s) {
  nlohmann::json out{{"width", s.width},
                     {"height", s.height},
                     {"contentRect", to_json(s.content_rect)},
                     {"pointPixelScale", compact::number_value(s.point_pixel_scale)},
                     {"format", s.format},
                     {"source", s.source}};
  if (s.fallback) out["fallback"] = *s.fallback;
  return out;
}
void to_json(nlohmann::json& out, const Screenshot& screenshot) { out = to_json(screenshot); }

}  // namespace model
