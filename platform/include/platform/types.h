// Plain records shared by the platform headers.
#pragma once

#include <sys/types.h>

#include <cstdint>

namespace platform {

// A rectangle in points, origin at the top left of the main display, y growing downwards.
struct Rect {
  double x = 0;
  double y = 0;
  double width = 0;
  double height = 0;
  friend bool operator==(const Rect&, const Rect&) = default;
  // Half-open: the left and top edges belong to the rectangle, the right and bottom ones do not.
  bool contains(double px, double py) const { return px >= x && py >= y && px < x + width && py < y + height; }
  // Whether the open rectangles share any area.
  bool overlaps(const Rect& o) const { return x < o.x + o.width && o.x < x + width && y < o.y + o.height && o.y < y + height; }
};

using DisplayId = std::uint32_t;
using WindowNumber = std::uint32_t;

// How an application may appear: in the Dock with menus, as an accessory, or not at all.
enum class ActivationPolicy : std::uint8_t { Regular, Accessory, Prohibited };

// A window's sharing state as the window server reports it.
enum class Sharing : std::uint8_t { None = 0, ReadOnly = 1, ReadWrite = 2 };

struct OsVersion {
  int major = 14;
  int minor = 5;
  int patch = 0;
  friend bool operator==(const OsVersion&, const OsVersion&) = default;
};

}  // namespace platform
