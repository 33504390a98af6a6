// The key steps.
#include "macos/input/key_steps.h"

#include <chrono>

#include "macos/input/keys.h"

namespace macos::input {

Result<void> key_step(Batch& batch, const actions::Plan::Key& step) {
  for (std::uint32_t n = 1; n <= step.repeat; ++n) {
    auto pressed = press(batch, step.keys);
    if (!pressed) return std::unexpected(std::move(pressed.error()));
    if (auto r = pause_for(batch, std::chrono::milliseconds(step.hold)); !r) return r;
    if (auto r = lift(batch, *pressed); !r) return r;
    if (n < step.repeat) {
      if (auto r = pause_for(batch, std::chrono::milliseconds(step.every)); !r) return r;
    }
  }
  return {};
}

Result<void> key_down_step(Batch& batch, const actions::Plan::KeyDown& step) {
  auto pressed = press(batch, step.keys);
  if (!pressed) return std::unexpected(std::move(pressed.error()));
  return {};
}

Result<void> key_up_step(Batch& batch, const actions::Plan::KeyUp& step) { return lift(batch, step.keys); }

}  // namespace macos::input
