#include "macos/keep_awake.h"

namespace macos::keep_awake {

DisplayHold& display_hold() {
  static auto* hold = new DisplayHold();  // never destroyed: released from any thread until exit
  return *hold;
}

void release_display() {
  auto& hold = display_hold();
  std::lock_guard lock(hold.mutex);
  // The power assertion itself is released here once holding one exists.
  hold.assertion.reset();
}

Result<void> run() { return fail(error::Code::Unsupported, "The keep-awake mode is not available in this build"); }

Result<void> clear() { return fail(error::Code::Unsupported, "The keep-awake mode is not available in this build"); }

}  // namespace macos::keep_awake
