// One look at the window server's list of all windows (on screen or not) for one window number.
#pragma once

#include <cstdint>

namespace macos::stream::window {

struct Listed {
  enum class State : std::uint8_t {
    Unavailable,  // the list could not be read at all
    Missing,      // read, and the window is not in it
    Present,
  };
  State state = State::Unavailable;
  double width = 0;  // points; 0 x 0 when the entry has no readable bounds
  double height = 0;
};

// Blocks its caller for the length of one window-list read.
Listed listed(std::uint32_t number);

}  // namespace macos::stream::window
