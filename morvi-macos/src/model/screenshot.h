// The metadata of one screenshot; the encoded image travels as a binary body of the reply.
#pragma once

#include <cstdint>
#include <optional>
#include <string>

#include <nlohmann/json.hpp>

#include "model/bounds.h"

namespace model {

struct Screenshot {
  std::uint64_t width = 0;   // pixels
  std::uint64_t height = 0;  // pixels
  Bounds content_rect;       // points, global display coordinates
  double point_pixel_scale = 1;
  std::string format = "webp";
  std::string source;                   // "display" or "window"
  std::optional<std::string> fallback;  // set exactly when the source is "window": why
  friend bool operator==(const Screenshot&, const Screenshot&) = default;
};

nlohmann::json to_json(const Screenshot& screenshot);
void to_json(nlohmann::json& out, const Screenshot& screenshot);

}  // namespace model
