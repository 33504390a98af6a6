// The compositor: paints what a content filter shows of the world, in the pattern of the
// simulated desktop, as BGRA pixels.
#include <algorithm>
#include <cmath>
#include <cstring>

#include "state.h"

namespace platform::capture::detail {
namespace {

constexpr std::uint8_t DESKTOP = 32;

void put(std::uint8_t* px, std::uint8_t r, std::uint8_t g, std::uint8_t b) {
  px[0] = b;
  px[1] = g;
  px[2] = r;
  px[3] = 255;
}

// Window `number`'s pattern at its window-local point (lx, ly).
void paint(std::uint8_t* px, WindowNumber number, double lx, double ly) {
  put(px, static_cast<std::uint8_t>(static_cast<std::int64_t>(std::floor(lx)) & 255),
      static_cast<std::uint8_t>(static_cast<std::int64_t>(std::floor(ly)) & 255), static_cast<std::uint8_t>(number & 255));
}

double usable(float scale) { return scale > 0 && std::isfinite(scale) ? static_cast<double>(scale) : 1.0; }

bool contains_id(const std::vector<Window>& list, WindowNumber id) {
  return std::any_of(list.begin(), list.end(), [&](const Window& w) { return w.window_id == id; });
}

// Whether a display filter shows the window.
bool kept(const world::World& w, const ContentFilter& f, const world::Window& win) {
  if (!world::effectively_on_screen(w, win)) return false;
  // A window whose owner forbids capture is left out of every display capture.
  if (win.sharing == Sharing::None) return false;
  if (win.layer == world::level::MAIN_MENU && !f.include_menu_bar) return false;
  if (contains_id(f.excluded_windows, win.number)) return false;
  const bool app_excluded = std::any_of(f.excluded_applications.begin(), f.excluded_applications.end(),
                                        [&](const Application& a) { return a.process_id == win.owner; });
  return !app_excluded || contains_id(f.excepted_windows, win.number);
}

}  // namespace

std::size_t padded_row(std::size_t width) { return (width * 4 + 64 + 63) / 64 * 64; }

std::pair<std::size_t, std::size_t> picture_size(const ContentFilter& f, const Configuration& c) {
  if (c.width > 0 && c.height > 0) return {c.width, c.height};
  const double s = usable(f.point_pixel_scale);
  Rect r = f.content_rect;
  if (f.kind != ContentFilter::Kind::Window && c.source_rect) r = *c.source_rect;
  auto side = [&](double points) { return static_cast<std::size_t>(std::max(1.0, std::round(points * s))); };
  return {side(r.width), side(r.height)};
}

void compose(const world::World& w, const ContentFilter& f, const Configuration& c, std::size_t width,
             std::size_t height, std::uint8_t* out, std::size_t stride) {
  compose_at(w, f, c, usable(f.point_pixel_scale), width, height, out, stride);
}

void compose_at(const world::World& w, const ContentFilter& f, const Configuration& c, double s, std::size_t width,
                std::size_t height, std::uint8_t* out, std::size_t stride) {
  if (f.kind == ContentFilter::Kind::Window) {
    const WindowNumber n = f.window ? f.window->window_id : 0;
    for (std::size_t j = 0; j < height; ++j) {
      auto* row = out + j * stride;
      for (std::size_t i = 0; i < width; ++i) paint(row + i * 4, n, (i + 0.5) / s, (j + 0.5) / s);
    }
    return;
  }
  const Rect display = f.display ? f.display->frame : Rect{};
  const double ox = display.x + (c.source_rect ? c.source_rect->x : 0);
  const double oy = display.y + (c.source_rect ? c.source_rect->y : 0);
  std::vector<const world::Window*> shown;
  for (auto& win : w.windows)
    if (kept(w, f, win)) shown.push_back(&win);
  std::vector<const world::Window*> row_windows;
  for (std::size_t j = 0; j < height; ++j) {
    const double gy = oy + (j + 0.5) / s;
    row_windows.clear();
    for (auto* win : shown)
      if (gy >= win->bounds.y && gy < win->bounds.y + win->bounds.height) row_windows.push_back(win);
    auto* row = out + j * stride;
    for (std::size_t i = 0; i < width; ++i) {
      const double gx = ox + (i + 0.5) / s;
      auto* px = row + i * 4;
      const world::Window* hit = nullptr;
      for (auto* win : row_windows) {
        if (gx >= win->bounds.x && gx < win->bounds.x + win->bounds.width) {
          hit = win;
          break;
        }
      }
      if (!hit || hit->layer <= world::level::DESKTOP_ICON) {
        put(px, DESKTOP, DESKTOP, DESKTOP);
      } else {
        paint(px, hit->number, gx - hit->bounds.x, gy - hit->bounds.y);
      }
    }
  }
}

}  // namespace platform::capture::detail
