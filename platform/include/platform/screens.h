// Screens in the manner of the host's application kit: the screen list (the primary display
// first), the main screen (the one holding the key window), their frames and visible frames, the
// backing scale, and the person's display settings (reduce motion, the effective appearance),
// which may change while the process runs.
//
// Frames are in the kit's coordinates: origin at the bottom left of the primary display, y
// growing upwards. A rectangle (x, y, w, h) in global top-left points is (x, H - y - h, w, h)
// here, H being the primary display's height (the frame height of screens()[0]).
//
// The host answers these on the main thread only; the stand-in answers on any thread.
#pragma once

#include <cstdint>
#include <optional>
#include <vector>

#include "platform/types.h"

namespace platform::screens {

struct Screen {
  DisplayId display = 0;
  Rect frame;  // bottom-left coordinates
  // The frame less the menu bar (on the display that shows it) and the Dock's window (on its
  // display, at the edge it sits on); bottom-left coordinates.
  Rect visible_frame;
  double backing_scale_factor = 2.0;
  friend bool operator==(const Screen&, const Screen&) = default;
};

// The online displays as screens, the primary display (the one at the global origin) first;
// empty when there are none.
std::vector<Screen> screens();
// The screen of the key window (the screen holding most of it); without a key window, the first
// screen; none when there are no screens.
std::optional<Screen> main_screen();

// The person's "reduce motion" accessibility setting.
bool reduce_motion();

enum class Appearance : std::uint8_t { None, Light, Dark };
// The application's effective appearance (None: the kit answers no appearance).
Appearance effective_appearance();

// The simulated desktop's switches, for tests and the control socket; they take effect at once.
void set_reduce_motion(bool on);
void set_appearance(Appearance appearance);

}  // namespace platform::screens
