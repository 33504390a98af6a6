// What a screenshot captures: the capture mode, the content filter and geometry made from the
// platform's shareable content, the stream configuration, and the rule that turns the platform's
// capture errors into ours.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "error.h"
#include "model/bounds.h"
#include "model/target.h"
#include "platform/capture.h"
#include "platform/clock.h"
#include "platform/types.h"

namespace macos::capture {

// How a surface is captured: from a display (cropped to the surface), or the window alone, with
// the reason why its display was not used.
struct Mode {
  enum class Kind : std::uint8_t { Display, Window };
  Kind kind = Kind::Display;
  platform::DisplayId display = 0;  // Kind::Display
  std::string reason;               // Kind::Window

  static Mode of_display(platform::DisplayId id) { return Mode{Kind::Display, id, {}}; }
  static Mode of_window(std::string_view reason) { return Mode{Kind::Window, 0, std::string(reason)}; }
  bool is_window() const { return kind == Kind::Window; }

  friend bool operator==(const Mode& a, const Mode& b) {
    if (a.kind != b.kind) return false;
    return a.kind == Kind::Display ? a.display == b.display : a.reason == b.reason;
  }
};

struct Geometry {
  model::Bounds rect;  // points, global: the main display's bounds, or the target's
  Mode mode;
  double scale = 1;         // points to pixels
  std::uint64_t width = 0;  // pixels
  std::uint64_t height = 0;
};

struct Prepared {
  std::shared_ptr<const platform::capture::ContentFilter> filter;
  Geometry geometry;
};

// The one limit of a whole capture.
inline constexpr std::string_view DEADLINE_TEXT = "ScreenCaptureKit enumeration, capture and encoding exceeded 2 seconds";
error::Error deadline_error();

// Whether the deadline is still ahead on the process clock.
bool time_left(platform::clock::Instant deadline);

// The pixel budget of one capture.
inline constexpr std::uint64_t MAX_PIXELS = 64'000'000;
inline constexpr std::string_view TOO_MANY_PIXELS =
    "Window capture exceeds 64 million pixels or has empty dimensions";

// The filter and geometry of a surface in `content`. Runs in the platform's completion handlers.
Result<Prepared> prepare(const platform::capture::ShareableContent& content, const model::Surface& surface,
                         const Mode& mode, platform::clock::Instant deadline);

// The stream configuration of a geometry, the same for streams and one-shot images.
platform::capture::Configuration configuration(const Geometry& geometry);

// Our error for the platform's error (or for no answer at all) of `operation`.
error::Error framework_error(const std::optional<platform::capture::Error>& error, std::string_view operation);

}  // namespace macos::capture
