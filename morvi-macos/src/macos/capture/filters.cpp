#include "macos/capture/filters.h"

#include <algorithm>
#include <cmath>
#include <limits>

#include <fmt/format.h>

#include "platform/permissions.h"
#include "platform/process.h"
#include "platform/window_server.h"

namespace macos::capture {
namespace {

using error::Code;
namespace pc = platform::capture;

// The platform's -3801: the person declined the capture.
constexpr std::int64_t USER_DECLINED = -3801;

model::Bounds bounds_of(const platform::Rect& r) { return {r.x, r.y, r.width, r.height}; }

Result<std::shared_ptr<pc::ContentFilter>> window_filter(const pc::ShareableContent& content,
                                                         const model::Target& target,
                                                         platform::clock::Instant deadline) {
  const pc::Window* found = nullptr;
  for (auto& w : content.windows) {
    if (!time_left(deadline)) return fail(deadline_error());
    if (w.window_id == target.window_id && w.owning_pid && *w.owning_pid == target.pid && w.on_screen &&
        w.layer == 0) {
      found = &w;
      break;
    }
  }
  if (!found) return fail(Code::StaleTarget, "Requested window is not in current shareable content");
  if (!(bounds_of(found->frame) == target.bounds)) return fail(Code::StaleTarget, "Shareable window bounds changed");
  return pc::filter_desktop_independent_window(*found);
}

// The display, minus the server's own windows (through its application when the content lists it).
Result<std::shared_ptr<pc::ContentFilter>> display_filter(const pc::ShareableContent& content,
                                                          platform::DisplayId id,
                                                          platform::clock::Instant deadline) {
  auto display = std::find_if(content.displays.begin(), content.displays.end(),
                              [&](const pc::Display& d) { return d.display_id == id; });
  if (display == content.displays.end()) {
    return fail(Code::CaptureFailed, "The display is not in current shareable content");
  }
  if (!time_left(deadline)) return fail(deadline_error());
  const pid_t self = platform::process::self();
  auto own = std::find_if(content.applications.begin(), content.applications.end(),
                          [&](const pc::Application& a) { return a.process_id == self; });
  std::shared_ptr<pc::ContentFilter> filter;
  if (own != content.applications.end()) {
    filter = pc::filter_display_excluding_applications(*display, {*own}, {});
  } else {
    std::vector<pc::Window> mine;
    for (auto& w : content.windows)
      if (w.owning_pid && *w.owning_pid == self) mine.push_back(w);
    filter = pc::filter_display_excluding_windows(*display, std::move(mine));
  }
  if (filter->responds_to_set_include_menu_bar()) filter->set_include_menu_bar(true);
  return filter;
}

// A rounded pixel side as an unsigned count, saturating beyond its range.
std::uint64_t to_count(double v) {
  if (!(v > 0)) return 0;
  if (v >= 18446744073709551616.0) return std::numeric_limits<std::uint64_t>::max();
  return static_cast<std::uint64_t>(v);
}

}  // namespace

error::Error deadline_error() { return error::Error(Code::Timeout, std::string(DEADLINE_TEXT)); }

bool time_left(platform::clock::Instant deadline) { return platform::clock::now() < deadline; }

Result<Prepared> prepare(const pc::ShareableContent& content, const model::Surface& surface, const Mode& mode,
                         platform::clock::Instant deadline) {
  Result<std::shared_ptr<pc::ContentFilter>> filter;
  if (mode.is_window()) {
    const auto* target = surface.target();
    if (!target) return fail(Code::Internal, "A screen capture has no window to fall back to");
    filter = window_filter(content, *target, deadline);
  } else {
    filter = display_filter(content, mode.display, deadline);
  }
  if (!filter) return fail(std::move(filter.error()));

  Geometry g;
  g.mode = mode;
  g.scale = static_cast<double>((*filter)->point_pixel_scale);
  if (const auto* target = surface.target()) {
    g.rect = target->bounds;
  } else {
    const auto main = platform::window_server::display_bounds(platform::window_server::main_display());
    g.rect = main ? bounds_of(*main) : model::Bounds{};
  }
  const auto& r = g.rect;
  if (!std::isfinite(r.x) || !std::isfinite(r.y) || !std::isfinite(r.width) || !std::isfinite(r.height) ||
      !(r.width > 0) || !(r.height > 0) || !std::isfinite(g.scale) || !(g.scale > 0)) {
    return fail(Code::CaptureFailed, "ScreenCaptureKit returned invalid point geometry or scale");
  }
  const double w = std::round(r.width * g.scale), h = std::round(r.height * g.scale);
  if (!std::isfinite(w) || !std::isfinite(h) || w < 1 || h < 1) {
    return fail(Code::CaptureFailed, "Window capture has empty dimensions");
  }
  g.width = to_count(w);
  g.height = to_count(h);
  std::uint64_t pixels = 0;
  if (g.width == 0 || g.height == 0 || __builtin_mul_overflow(g.width, g.height, &pixels) || pixels > MAX_PIXELS) {
    return fail(Code::TooLarge, std::string(TOO_MANY_PIXELS));
  }
  return Prepared{std::move(*filter), std::move(g)};
}

pc::Configuration configuration(const Geometry& g) {
  pc::Configuration c;
  if (!g.mode.is_window()) {
    const auto d = platform::window_server::display_bounds(g.mode.display).value_or(platform::Rect{});
    c.source_rect = platform::Rect{g.rect.x - d.x, g.rect.y - d.y, g.rect.width, g.rect.height};
  }
  c.width = static_cast<std::size_t>(g.width);
  c.height = static_cast<std::size_t>(g.height);
  c.scales_to_fit = true;
  c.shows_cursor = false;
  c.ignore_shadows_single_window = true;
  c.pixel_format = pc::PIXEL_FORMAT_BGRA;
  c.queue_depth = 4;
  c.minimum_frame_interval = pc::Time{1, 30, 1, 0};
  return c;
}

error::Error framework_error(const std::optional<pc::Error>& e, std::string_view operation) {
  if (!platform::permissions::preflight_screen_capture()) {
    return error::Error(Code::PermissionDenied, "Screen Recording permission is not granted");
  }
  if (!e) return error::Error(Code::CaptureFailed, fmt::format("{} returned no result or error", operation));
  if (e->domain == pc::STREAM_ERROR_DOMAIN && e->code == USER_DECLINED) {
    return error::Error(Code::PermissionDenied, "Screen capture authorization was declined");
  }
  return error::Error(Code::CaptureFailed, fmt::format("{} failed: {} ({})", operation, e->domain, e->code));
}

}  // namespace macos::capture
