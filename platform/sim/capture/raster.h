// What a picture of a content filter shows, read from the world in one look, and where each
// window's pattern falls among the picture's pixels.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <vector>

#include "platform/capture.h"

namespace platform::capture::detail {

// A window as a display picture shows it.
struct Shown {
  WindowNumber number = 0;
  Rect bounds{};
  bool desktop = false;  // a desktop element: it shows the desktop's colour
  friend bool operator==(const Shown&, const Shown&) = default;
};

// All that a picture of one filter takes from the world: the windows a display filter keeps, front
// to back, and the content's size in points (a window's follows its current size).
struct Scene {
  std::vector<Shown> windows;
  double content_width = 0;
  double content_height = 0;
  friend bool operator==(const Scene&, const Scene&) = default;
};

Scene read_scene(const ContentFilter& filter, const Configuration& configuration);

// A region in the source's points, by its edges (right and bottom excluded).
struct Area {
  double left = 0, top = 0, right = 0, bottom = 0;
};

// What may look different in `after` than in `before`: none when anything may (windows came, went
// or changed order), else the area the windows that moved or resized covered before and after
// (empty when none did).
std::optional<Area> changed_area(const Scene& before, const Scene& after);

// Pixels of a picture: columns [x0, x1), rows [y0, y1).
struct PixelRect {
  std::size_t x0 = 0, y0 = 0, x1 = 0, y1 = 0;
  bool empty() const { return x1 <= x0 || y1 <= y0; }
};

// One picture's layout, made once a frame: the point at each column's and row's pixel centre, each
// shown window's columns, rows and red values, and along each band of rows that the same windows
// cross, the spans that one window (or the desktop) shows. Pixels come out as words 0xAARRGGBB,
// BGRA bytes in memory.
class Raster {
 public:
  Raster(const Scene& scene, const ContentFilter& filter, const Configuration& configuration, double scale,
         std::size_t width, std::size_t height);

  // Row j's pixels [i0, i1) into out[0 .. i1 - i0).
  void row(std::size_t j, std::size_t i0, std::size_t i1, std::uint32_t* out) const;
  // The same pixels' luma, from tables by blue value (those of blues()) indexed by green * 256 + red.
  void luma(std::size_t j, std::size_t i0, std::size_t i1, const std::array<const std::uint8_t*, 256>& tables,
            std::uint8_t* out) const;
  // The pixels whose centres lie in `area`.
  PixelRect pixels_in(const Area& area) const;
  // The blue values the picture may show.
  std::vector<std::uint8_t> blues() const;

 private:
  struct Placed {
    std::uint32_t blue = 0;
    bool desktop = false;
    double top = 0;  // the window's top edge, for its green values
    std::size_t x0 = 0, x1 = 0, y0 = 0, y1 = 0;
    std::vector<std::uint8_t> red{};  // per column from x0
  };
  struct Span {
    std::size_t from = 0, to = 0;
    int window = -1;  // index into placed_; -1: the desktop
  };

  // Calls desktop(from, to) or pattern(from, to, window, green) for each span of row j within [i0, i1).
  template <typename Desktop, typename Pattern>
  void spans(std::size_t j, std::size_t i0, std::size_t i1, Desktop desktop, Pattern pattern) const;
  void place(const Shown& shown, double left, double top, double right, double bottom);
  void lay_out_bands();

  std::size_t width_ = 0, height_ = 0;
  std::vector<double> xs_, ys_;  // the source point at each column's and row's pixel centre
  std::vector<Placed> placed_;
  std::vector<std::vector<Span>> bands_;
  std::vector<std::uint32_t> band_of_row_;
};

}  // namespace platform::capture::detail
