// Helpers for tests of the input records: clearing the process-wide records between tests, and
// running the main loop while another thread waits for it.
#pragma once

#include <chrono>
#include <future>
#include <thread>

#include "macos/input/records.h"
#include "platform/run_loop.h"

namespace testing_support {

inline void clear_input_records() {
  using namespace macos::input;
  DRIVEN_PID = 0;
  BATCH_RUNNING = false;
  BATCH_HELD = false;
  WATCHING = false;
  PERSON_EVENT = 0;
  TARGET_PID = 0;
  TARGET_WINDOW = 0;
  MENU_OPEN = false;
  MENU_EVENT = 0;
  LAUNCH_WATCHES = 0;
  SHARED.value = {};
  SWITCHED.value.reset();
  HOTKEY_AT.value.reset();
  TYPED.value.clear();
  PRESS_RING.value.clear();
  DRIVEN.value.clear();
}

// Serves the main queue and the main loop's sources on this (the main) thread until `done` is
// ready; bounded in real time so that a fault shows as a failure, never as a hang.
template <typename T>
bool serve_main_until(std::future<T>& done, std::chrono::seconds bound = std::chrono::seconds(20)) {
  const auto end = std::chrono::steady_clock::now() + bound;
  while (done.wait_for(std::chrono::milliseconds(1)) != std::future_status::ready) {
    if (std::chrono::steady_clock::now() > end) return false;
    platform::RunLoop::main()->run_in_mode(platform::DEFAULT_MODE, 0, false);
  }
  return true;
}

// One pass of the main loop: delivers what the session taps have queued.
inline void run_main_once() { platform::RunLoop::main()->run_in_mode(platform::DEFAULT_MODE, 0, false); }

}  // namespace testing_support
