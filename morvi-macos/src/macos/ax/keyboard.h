// Where an application's keyboard focus is: its focused window, the sheets it sits in, and the
// window of the focused element when that is another one (a floating panel, for instance).
#pragma once

#include <sys/types.h>

#include <cstdint>
#include <optional>
#include <vector>

#include "error.h"
#include "model/bounds.h"

namespace macos::ax {

struct Keyboard {
  // The window holding the focused element when that is not `window`.
  struct Holder {
    std::uint32_t window = 0;
    std::optional<model::Bounds> bounds;  // the focused element's own, in global points
    friend bool operator==(const Holder&, const Holder&) = default;
  };
  std::optional<std::uint32_t> window;  // the focused window
  // The focused window and each parent above it while they are sheets, nearest first; empty
  // when the focused window is not a sheet.
  std::vector<std::uint32_t> sheets;
  std::optional<Holder> holder;
  friend bool operator==(const Keyboard&, const Keyboard&) = default;
};

// One bounded read (1.5 s) of the application's focus. An application without any focus gives
// an empty record, not an error.
Result<Keyboard> keyboard(pid_t pid);

}  // namespace macos::ax
