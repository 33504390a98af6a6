// Wake-ups from plain threads (encoder threads, eviction) to viewer sessions that wait on the
// asynchronous runtime. A waiter registers a handler; the handler runs on the notifying thread,
// so it should only post to the waiter's own executor.
#pragma once

#include <functional>
#include <mutex>
#include <vector>

namespace macos::stream {

class Notify {
 public:
  enum class Kind : bool {
    KeepsPermit,     // a wake-up with nobody waiting is kept for the next wait
    CurrentWaiters,  // a wake-up reaches only those waiting at that moment
  };
  explicit Notify(Kind kind) : kind_(kind) {}

  // Runs `handler` once at the next wake-up, or at once when a permit is kept.
  void wait(std::move_only_function<void()> handler);
  // Wakes every registered waiter (or keeps a permit, by kind, when none is registered).
  void notify();

 private:
  Kind kind_;
  std::mutex mutex_;
  std::vector<std::move_only_function<void()>> waiters_;
  bool permit_ = false;
};

}  // namespace macos::stream
