// The one clock of the process. Every time read, sleep and timed wait goes through it, so
// that tests can replace real time with a manual clock and advance it by hand.
#pragma once

#include <chrono>
#include <cstdint>
#include <condition_variable>
#include <memory>
#include <mutex>

namespace platform::clock {

using Duration = std::chrono::nanoseconds;
// Monotonic instant, counted from an arbitrary origin.
using Instant = std::chrono::time_point<std::chrono::steady_clock, Duration>;

Instant now();
void sleep_for(Duration d);
void sleep_until(Instant deadline);

// Waits on `cv` until notified or `deadline` passes on this clock. Returns false on time-out.
// Like any condition variable it may return early without cause: recheck, or use the form
// with a predicate. With the manual clock installed, advancing it wakes every waiter.
bool wait_until(std::condition_variable_any& cv, std::unique_lock<std::mutex>& lock, Instant deadline);

template <typename Pred>
bool wait_until(std::condition_variable_any& cv, std::unique_lock<std::mutex>& lock, Instant deadline,
                Pred pred) {
  while (!pred()) {
    if (!wait_until(cv, lock, deadline)) return pred();
  }
  return true;
}

// A clock that only moves when a test advances it. Installing it replaces real time for the
// whole process until the returned guard is dropped.
class Manual {
 public:
  virtual ~Manual() = default;
  virtual void advance(Duration d) = 0;
  virtual void set(Instant t) = 0;
  // Number of threads currently sleeping or waiting on this clock (lets tests advance only once
  // the code under test is parked).
  virtual int waiters() const = 0;
  // Number of waits (or slices of a wait on a condition) that have ended so far: it grows once a
  // waiting thread has run again, whether or not it goes on waiting.
  virtual std::uint64_t waits_ended() const = 0;
};

std::shared_ptr<Manual> install_manual(Instant start = Instant{});
void uninstall_manual();

}  // namespace platform::clock
