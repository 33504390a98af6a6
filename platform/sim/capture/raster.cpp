// The scene a filter shows and the layout of its pattern among a picture's pixels.
#include "raster.h"

#include <algorithm>
#include <bit>
#include <cmath>

#include "platform/world.h"

namespace platform::capture::detail {
namespace {

static_assert(std::endian::native == std::endian::little, "pixel words are laid out as BGRA bytes");

constexpr std::uint32_t OPAQUE = 0xFF000000;
constexpr std::uint8_t DESKTOP_GREY = 32;
constexpr std::uint32_t DESKTOP_WORD = OPAQUE | DESKTOP_GREY << 16 | DESKTOP_GREY << 8 | DESKTOP_GREY;

// A pattern value: floor(v) mod 256.
std::uint8_t pattern_byte(double v) { return static_cast<std::uint8_t>(static_cast<std::int64_t>(std::floor(v)) & 255); }

bool lists(const std::vector<Window>& list, WindowNumber id) {
  return std::any_of(list.begin(), list.end(), [&](const Window& w) { return w.window_id == id; });
}

// Whether a display filter shows the window.
bool kept(const world::World& w, const ContentFilter& f, const world::Window& win) {
  if (!world::effectively_on_screen(w, win)) return false;
  // A window whose owner forbids capture is left out of every display capture.
  if (win.sharing == Sharing::None) return false;
  if (win.layer == world::level::MAIN_MENU && !f.include_menu_bar) return false;
  if (lists(f.excluded_windows, win.number)) return false;
  const bool app_excluded = std::any_of(f.excluded_applications.begin(), f.excluded_applications.end(),
                                        [&](const Application& a) { return a.process_id == win.owner; });
  return !app_excluded || lists(f.excepted_windows, win.number);
}

// The first of the sorted `points` at or past `edge`.
std::size_t first_at(const std::vector<double>& points, double edge) {
  return static_cast<std::size_t>(std::partition_point(points.begin(), points.end(), [&](double p) { return p < edge; }) -
                                  points.begin());
}

}  // namespace

Scene read_scene(const ContentFilter& f, const Configuration& c) {
  return world::read([&](const world::World& w) {
    Scene scene;
    if (f.kind == ContentFilter::Kind::Window) {
      Rect size = f.content_rect;
      if (f.window) {
        const auto* win = world::find_window(w, f.window->window_id);
        size = win ? win->bounds : f.window->frame;
      }
      scene.content_width = size.width;
      scene.content_height = size.height;
      return scene;
    }
    const Rect size = c.source_rect ? *c.source_rect : f.content_rect;
    scene.content_width = size.width;
    scene.content_height = size.height;
    for (const auto& win : w.windows) {
      if (kept(w, f, win)) scene.windows.push_back({win.number, win.bounds, win.layer <= world::level::DESKTOP_ICON});
    }
    return scene;
  });
}

std::optional<Area> changed_area(const Scene& before, const Scene& after) {
  if (before.content_width != after.content_width || before.content_height != after.content_height ||
      before.windows.size() != after.windows.size()) {
    return std::nullopt;
  }
  std::optional<Area> area;
  for (std::size_t k = 0; k < before.windows.size(); ++k) {
    const auto& was = before.windows[k];
    const auto& now = after.windows[k];
    if (was.number != now.number || was.desktop != now.desktop) return std::nullopt;
    if (was.bounds == now.bounds) continue;
    for (const auto& r : {was.bounds, now.bounds}) {
      const Area edges{r.x, r.y, r.x + r.width, r.y + r.height};
      if (!std::isfinite(edges.left) || !std::isfinite(edges.top) || !std::isfinite(edges.right) ||
          !std::isfinite(edges.bottom)) {
        return std::nullopt;
      }
      if (!area) {
        area = edges;
        continue;
      }
      area->left = std::min(area->left, edges.left);
      area->top = std::min(area->top, edges.top);
      area->right = std::max(area->right, edges.right);
      area->bottom = std::max(area->bottom, edges.bottom);
    }
  }
  return area.value_or(Area{});
}

Raster::Raster(const Scene& scene, const ContentFilter& f, const Configuration& c, double s, std::size_t width,
               std::size_t height)
    : width_(width), height_(height), xs_(width), ys_(height), band_of_row_(height, 0) {
  if (f.kind == ContentFilter::Kind::Window) {
    // The window's own pattern from its origin, wherever it is.
    for (std::size_t i = 0; i < width; ++i) xs_[i] = (i + 0.5) / s;
    for (std::size_t j = 0; j < height; ++j) ys_[j] = (j + 0.5) / s;
    Placed whole{.blue = (f.window ? f.window->window_id : 0) & 255u, .x1 = width, .y1 = height};
    whole.red.resize(width);
    for (std::size_t i = 0; i < width; ++i) whole.red[i] = pattern_byte(xs_[i]);
    placed_.push_back(std::move(whole));
  } else {
    const Rect display = f.display ? f.display->frame : Rect{};
    const double ox = display.x + (c.source_rect ? c.source_rect->x : 0);
    const double oy = display.y + (c.source_rect ? c.source_rect->y : 0);
    for (std::size_t i = 0; i < width; ++i) xs_[i] = ox + (i + 0.5) / s;
    for (std::size_t j = 0; j < height; ++j) ys_[j] = oy + (j + 0.5) / s;
    for (const auto& shown : scene.windows) {
      const auto& b = shown.bounds;
      place(shown, b.x, b.y, b.x + b.width, b.y + b.height);
    }
  }
  lay_out_bands();
}

void Raster::place(const Shown& shown, double left, double top, double right, double bottom) {
  // A pixel shows the window when its centre lies in the window's bounds: a run of columns and of
  // rows, since the centres only grow.
  if (std::isnan(left) || std::isnan(top)) return;  // no centre lies past an edge that is not a number
  Placed p{.blue = shown.number & 255u, .desktop = shown.desktop, .top = top};
  p.x0 = first_at(xs_, left);
  p.x1 = std::max(p.x0, first_at(xs_, right));
  p.y0 = first_at(ys_, top);
  p.y1 = std::max(p.y0, first_at(ys_, bottom));
  if (p.x0 == p.x1 || p.y0 == p.y1) return;
  if (!p.desktop) {
    p.red.resize(p.x1 - p.x0);
    for (std::size_t i = p.x0; i < p.x1; ++i) p.red[i - p.x0] = pattern_byte(xs_[i] - left);
  }
  placed_.push_back(std::move(p));
}

void Raster::lay_out_bands() {
  std::vector<std::size_t> edges{0, height_};
  for (const auto& p : placed_) {
    edges.push_back(p.y0);
    edges.push_back(p.y1);
  }
  std::sort(edges.begin(), edges.end());
  edges.erase(std::unique(edges.begin(), edges.end()), edges.end());
  std::vector<std::pair<std::size_t, std::size_t>> open, rest;
  for (std::size_t e = 0; e + 1 < edges.size(); ++e) {
    const std::size_t top = edges[e], bottom = edges[e + 1];
    std::vector<Span> spans;
    // Front to back, each window takes what is still open of its columns.
    open.assign({{0, width_}});
    for (std::size_t w = 0; w < placed_.size(); ++w) {
      const auto& p = placed_[w];
      if (p.y0 > top || p.y1 <= top) continue;
      rest.clear();
      for (const auto& [from, to] : open) {
        const std::size_t lo = std::max(from, p.x0), hi = std::min(to, p.x1);
        if (lo >= hi) {
          rest.emplace_back(from, to);
          continue;
        }
        spans.push_back({lo, hi, static_cast<int>(w)});
        if (from < lo) rest.emplace_back(from, lo);
        if (hi < to) rest.emplace_back(hi, to);
      }
      open.swap(rest);
    }
    for (const auto& [from, to] : open) spans.push_back({from, to, -1});
    std::sort(spans.begin(), spans.end(), [](const Span& a, const Span& b) { return a.from < b.from; });
    std::fill(band_of_row_.begin() + static_cast<std::ptrdiff_t>(top),
              band_of_row_.begin() + static_cast<std::ptrdiff_t>(bottom), static_cast<std::uint32_t>(bands_.size()));
    bands_.push_back(std::move(spans));
  }
}

template <typename Desktop, typename Pattern>
void Raster::spans(std::size_t j, std::size_t i0, std::size_t i1, Desktop desktop, Pattern pattern) const {
  for (const auto& span : bands_[band_of_row_[j]]) {
    const std::size_t lo = std::max(span.from, i0), hi = std::min(span.to, i1);
    if (lo >= hi) continue;
    if (span.window < 0 || placed_[static_cast<std::size_t>(span.window)].desktop) {
      desktop(lo, hi);
      continue;
    }
    const auto& p = placed_[static_cast<std::size_t>(span.window)];
    pattern(lo, hi, p, pattern_byte(ys_[j] - p.top));
  }
}

void Raster::row(std::size_t j, std::size_t i0, std::size_t i1, std::uint32_t* out) const {
  spans(
      j, i0, i1, [&](std::size_t lo, std::size_t hi) { std::fill(out + (lo - i0), out + (hi - i0), DESKTOP_WORD); },
      [&](std::size_t lo, std::size_t hi, const Placed& p, std::uint8_t green) {
        const std::uint32_t base = OPAQUE | std::uint32_t{green} << 8 | p.blue;
        const std::uint8_t* red = p.red.data() + (lo - p.x0);
        std::uint32_t* o = out + (lo - i0);
        for (std::size_t i = 0; i < hi - lo; ++i) o[i] = base | std::uint32_t{red[i]} << 16;
      });
}

void Raster::luma(std::size_t j, std::size_t i0, std::size_t i1, const std::array<const std::uint8_t*, 256>& tables,
                  std::uint8_t* out) const {
  const std::uint8_t desktop_luma = tables[DESKTOP_GREY][DESKTOP_GREY * 256 + DESKTOP_GREY];
  spans(
      j, i0, i1, [&](std::size_t lo, std::size_t hi) { std::fill(out + (lo - i0), out + (hi - i0), desktop_luma); },
      [&](std::size_t lo, std::size_t hi, const Placed& p, std::uint8_t green) {
        const std::uint8_t* table = tables[p.blue] + green * 256;
        const std::uint8_t* red = p.red.data() + (lo - p.x0);
        std::uint8_t* o = out + (lo - i0);
        for (std::size_t i = 0; i < hi - lo; ++i) o[i] = table[red[i]];
      });
}

PixelRect Raster::pixels_in(const Area& a) const {
  PixelRect r;
  r.x0 = first_at(xs_, a.left);
  r.x1 = std::max(r.x0, first_at(xs_, a.right));
  r.y0 = first_at(ys_, a.top);
  r.y1 = std::max(r.y0, first_at(ys_, a.bottom));
  return r;
}

std::vector<std::uint8_t> Raster::blues() const {
  std::vector<std::uint8_t> out{DESKTOP_GREY};
  for (const auto& p : placed_)
    if (!p.desktop) out.push_back(static_cast<std::uint8_t>(p.blue));
  return out;
}

}  // namespace platform::capture::detail
