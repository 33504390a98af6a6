// The process clock: real steady time, or a manual clock installed by a test.
//
// Waiters on the manual clock register their condition variable so that an advance can wake
// them. A notify that lands between a waiter's registration and its entry into the wait would be
// lost, so manual waits also return after a short real-time slice for the caller to recheck; that
// keeps them correct without taking the caller's mutex from the advancing thread.
#include "platform/clock.h"

#include <algorithm>
#include <atomic>
#include <cstdint>
#include <thread>
#include <utility>
#include <vector>

namespace platform::clock {
namespace {

// Real-time slice after which a manual-clock waiter rechecks the time on its own.
constexpr auto RECHECK = std::chrono::milliseconds(2);

class ManualImpl final : public Manual {
 public:
  explicit ManualImpl(Instant start) : now_(start) {}

  void advance(Duration d) override {
    std::lock_guard lock(mutex_);
    if (d > Duration::zero()) now_ += d;
    notify_locked();
  }

  void set(Instant t) override {
    std::lock_guard lock(mutex_);
    now_ = t;
    notify_locked();
  }

  // Only waits whose deadline is still ahead: one an advance has reached no longer needs time, even
  // before its thread runs again, so a test advancing while there are waiters never overshoots it.
  int waiters() const override {
    std::lock_guard lock(mutex_);
    return static_cast<int>(std::ranges::count_if(deadlines_, [&](Instant d) { return d > now_; }));
  }

  std::uint64_t waits_ended() const override {
    std::lock_guard lock(mutex_);
    return ended_;
  }

  Instant now() const {
    std::lock_guard lock(mutex_);
    return now_;
  }

  // Wakes everybody, for good: used when the clock is uninstalled.
  void retire() {
    std::lock_guard lock(mutex_);
    retired_ = true;
    notify_locked();
  }

  void sleep_until(Instant deadline) {
    std::unique_lock lock(mutex_);
    deadlines_.push_back(deadline);
    sleepers_.wait(lock, [&] { return retired_ || now_ >= deadline; });
    forget_locked(deadline);
  }

  // One slice of waiting: returns on a notify, an advance or after the slice, so that the caller
  // rechecks its condition (a notify of the caller's own cv that fell between two slices would
  // otherwise go unseen). False only once the deadline has passed.
  bool wait_until(std::condition_variable_any& cv, std::unique_lock<std::mutex>& user, Instant deadline) {
    {
      std::lock_guard lock(mutex_);
      if (retired_) return true;
      if (now_ >= deadline) return false;
      deadlines_.push_back(deadline);
      waiting_.push_back(&cv);
    }
    cv.wait_for(user, RECHECK);
    std::lock_guard lock(mutex_);
    forget_locked(deadline);
    auto it = std::find(waiting_.begin(), waiting_.end(), &cv);
    if (it != waiting_.end()) waiting_.erase(it);
    return retired_ || now_ < deadline;
  }

 private:
  void notify_locked() {
    sleepers_.notify_all();
    // Registered waiters stay registered until they leave under this mutex, so the pointers
    // are alive here.
    for (auto* cv : waiting_) cv->notify_all();
  }

  void forget_locked(Instant deadline) {
    deadlines_.erase(std::ranges::find(deadlines_, deadline));
    ++ended_;
  }

  mutable std::mutex mutex_;
  std::condition_variable sleepers_;
  std::vector<std::condition_variable_any*> waiting_;
  Instant now_;
  std::vector<Instant> deadlines_;  // one per thread sleeping or waiting
  bool retired_ = false;
  std::uint64_t ended_ = 0;
};

// Never destroyed: detached platform threads (the compositor, timers) may read the clock while the
// process exits.
struct Installed {
  std::mutex mutex;
  std::shared_ptr<ManualImpl> manual;
  // Whether `manual` is set, read without the mutex: real time, by far the common case, then costs
  // no lock and no reference count on every reading of the clock.
  std::atomic<bool> is_manual{false};
};
Installed& installed() {
  static auto* state = new Installed;
  return *state;
}

std::shared_ptr<ManualImpl> manual() {
  auto& g = installed();
  if (!g.is_manual.load(std::memory_order_acquire)) return nullptr;
  std::lock_guard lock(g.mutex);
  return g.manual;
}

Instant real_now() { return std::chrono::time_point_cast<Duration>(std::chrono::steady_clock::now()); }

}  // namespace

Instant now() {
  if (auto m = manual()) return m->now();
  return real_now();
}

void sleep_for(Duration d) {
  if (d <= Duration::zero()) return;
  sleep_until(now() + d);
}

void sleep_until(Instant deadline) {
  if (auto m = manual()) return m->sleep_until(deadline);
  std::this_thread::sleep_until(deadline);
}

bool wait_until(std::condition_variable_any& cv, std::unique_lock<std::mutex>& lock, Instant deadline) {
  if (auto m = manual()) return m->wait_until(cv, lock, deadline);
  return cv.wait_until(lock, deadline) == std::cv_status::no_timeout;
}

std::shared_ptr<Manual> install_manual(Instant start) {
  auto impl = std::make_shared<ManualImpl>(start);
  std::shared_ptr<ManualImpl> old;
  {
    auto& g = installed();
    std::lock_guard lock(g.mutex);
    old = std::exchange(g.manual, impl);
    g.is_manual.store(true, std::memory_order_release);
  }
  if (old) old->retire();
  // The handle the test holds: dropping it puts real time back, unless another manual clock
  // has been installed since.
  return std::shared_ptr<Manual>(impl.get(), [impl](Manual*) mutable {
    bool current = false;
    {
      auto& g = installed();
      std::lock_guard lock(g.mutex);
      if (g.manual == impl) {
        g.manual.reset();
        g.is_manual.store(false, std::memory_order_release);
        current = true;
      }
    }
    if (current) impl->retire();
  });
}

void uninstall_manual() {
  std::shared_ptr<ManualImpl> old;
  {
    auto& g = installed();
    std::lock_guard lock(g.mutex);
    old = std::exchange(g.manual, nullptr);
    g.is_manual.store(false, std::memory_order_release);
  }
  if (old) old->retire();
}

}  // namespace platform::clock
