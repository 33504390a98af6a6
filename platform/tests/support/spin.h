// Waiting in tests for another thread to reach a state, without reading or sleeping on any
// clock (the manual clock may be installed). The test's own time limit bounds it.
#pragma once

#include <thread>

namespace platform::testing {

template <typename Pred>
void spin_until(Pred pred) {
  while (!pred()) std::this_thread::yield();
}

}  // namespace platform::testing
