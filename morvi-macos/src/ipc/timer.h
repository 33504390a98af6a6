// Asio timers that run on the process clock, so a test's manual clock drives the socket's time
// limits exactly as it drives every other wait.
#pragma once

#include <algorithm>
#include <chrono>

#include <asio/basic_waitable_timer.hpp>
#include <asio/any_io_executor.hpp>

#include "platform/clock.h"

namespace ipc {

struct ProcessClock {
  using duration = platform::clock::Duration;
  using rep = duration::rep;
  using period = duration::period;
  using time_point = std::chrono::time_point<ProcessClock, duration>;
  static constexpr bool is_steady = true;
  static time_point now() { return time_point(platform::clock::now().time_since_epoch()); }
};

// The reactor sleeps at most this long before looking at the clock again: a manual clock moves
// without telling the reactor, and a real one costs only a few spare wake-ups.
inline constexpr std::chrono::milliseconds TIMER_RECHECK{100};

struct ProcessClockWait {
  static ProcessClock::duration to_wait_duration(const ProcessClock::duration& d) {
    return std::clamp<ProcessClock::duration>(d, ProcessClock::duration::zero(), TIMER_RECHECK);
  }
  static ProcessClock::duration to_wait_duration(const ProcessClock::time_point& t) {
    return to_wait_duration(t - ProcessClock::now());
  }
};

using Timer = asio::basic_waitable_timer<ProcessClock, ProcessClockWait, asio::any_io_executor>;

}  // namespace ipc
