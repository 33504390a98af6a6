// Run loops: per-thread loops with modes, version-0 sources, timers on the platform clock,
// and the main dispatch queue served by the main thread's loop.
//
// One pass of a loop: fire the due timers of the mode, run the main queue's jobs (main loop, a
// common mode, no main-queue job already running), perform the signalled sources; then return
// or wait until the next timer, the time limit or a wake-up. Callbacks run with the loop's
// lock released, so they may add, remove, signal, post, stop and run the loop again (nested).
#include "platform/run_loop.h"

#include <sys/syscall.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <condition_variable>
#include <cstdio>
#include <deque>
#include <exception>
#include <map>
#include <mutex>
#include <set>
#include <thread>
#include <vector>

#include "platform/clock.h"
#include "platform/faults.h"

namespace platform {
namespace {

class LoopImpl;

// Runs a callback so that nothing it throws escapes into the loop's caller.
template <typename F>
void guarded(const char* what, F&& f) {
  try {
    f();
  } catch (const std::exception& e) {
    std::fprintf(stderr, "platform: a run-loop %s threw: %s\n", what, e.what());
  } catch (...) {
    std::fprintf(stderr, "platform: a run-loop %s threw\n", what);
  }
}

class SourceImpl final : public Source {
 public:
  explicit SourceImpl(std::function<void()> perform) : perform_(std::move(perform)) {}

  void signal() override;
  void invalidate() override;
  bool valid() const override { return valid_.load(); }

  // Takes the ready mark; true when the source should perform now.
  bool take_signal() { return valid_.load() && signalled_.exchange(false); }
  bool signalled() const { return valid_.load() && signalled_.load(); }
  void perform() {
    if (!valid_.load()) return;
    guarded("source", perform_);
  }
  void attach(const std::shared_ptr<LoopImpl>& loop);

 private:
  std::function<void()> perform_;
  std::atomic<bool> valid_{true};
  std::atomic<bool> signalled_{false};
  std::mutex mutex_;
  std::vector<std::weak_ptr<LoopImpl>> loops_;
};

class TimerImpl final : public Timer {
 public:
  TimerImpl(clock::Instant first, clock::Duration interval, std::function<void()> fire, bool repeats)
      : fire_(std::move(fire)), interval_(interval), repeats_(repeats && interval > clock::Duration::zero()),
        next_(first) {}

  void invalidate() override;
  bool valid() const override { return valid_.load(); }

  clock::Instant next() const {
    std::lock_guard lock(mutex_);
    return next_;
  }

  // Fires when due; a repeating timer then moves on by whole intervals past `now` (missed fires
  // are skipped, not bunched), a one-shot timer invalidates itself. True when it fired.
  bool fire_if_due(clock::Instant now) {
    {
      std::lock_guard lock(mutex_);
      if (!valid_.load() || firing_ || now < next_) return false;
      firing_ = true;
      if (repeats_) {
        auto behind = (now - next_) / interval_;
        next_ += interval_ * (behind + 1);
      }
    }
    if (!repeats_) valid_.store(false);
    guarded("timer", fire_);
    std::lock_guard lock(mutex_);
    firing_ = false;
    return true;
  }

  void attach(const std::shared_ptr<LoopImpl>& loop);

 private:
  std::function<void()> fire_;
  const clock::Duration interval_;
  const bool repeats_;
  mutable std::mutex mutex_;
  clock::Instant next_;
  bool firing_ = false;
  std::atomic<bool> valid_{true};
  std::vector<std::weak_ptr<LoopImpl>> loops_;
};

// The main dispatch queue: FIFO jobs, served one at a time by the main loop.
struct MainQueue {
  std::mutex mutex;
  std::deque<std::function<void()>> jobs;
  bool busy = false;  // a job is running (a nested loop must not start the next)
};

MainQueue& main_queue_state() {
  static auto* q = new MainQueue;  // never destroyed: jobs may be posted during exit
  return *q;
}

pid_t thread_id() { return static_cast<pid_t>(::syscall(SYS_gettid)); }

struct Mode {
  std::vector<std::shared_ptr<SourceImpl>> sources;
  std::vector<std::shared_ptr<TimerImpl>> timers;
};

template <typename T>
void add_unique(std::vector<std::shared_ptr<T>>& v, const std::shared_ptr<T>& item) {
  if (std::find(v.begin(), v.end(), item) == v.end()) v.push_back(item);
}

template <typename T>
void remove_item(std::vector<std::shared_ptr<T>>& v, const std::shared_ptr<T>& item) {
  v.erase(std::remove(v.begin(), v.end(), item), v.end());
}

template <typename T>
void prune(std::vector<std::shared_ptr<T>>& v) {
  v.erase(std::remove_if(v.begin(), v.end(), [](const auto& x) { return !x->valid(); }), v.end());
}

class LoopImpl final : public RunLoop, public std::enable_shared_from_this<LoopImpl> {
 public:
  LoopImpl(pid_t tid, bool is_main) : tid_(tid), is_main_(is_main) { common_modes_.insert(std::string(DEFAULT_MODE)); }

  void add_source(const std::shared_ptr<Source>& source, std::string_view mode) override {
    auto impl = std::dynamic_pointer_cast<SourceImpl>(source);
    if (!impl || !impl->valid()) return;
    {
      std::lock_guard lock(mutex_);
      add_unique(items(mode).sources, impl);
    }
    impl->attach(shared_from_this());
    wake_up();
  }

  void remove_source(const std::shared_ptr<Source>& source, std::string_view mode) override {
    auto impl = std::dynamic_pointer_cast<SourceImpl>(source);
    if (!impl) return;
    std::lock_guard lock(mutex_);
    remove_item(items(mode).sources, impl);
  }

  void add_timer(const std::shared_ptr<Timer>& timer, std::string_view mode) override {
    auto impl = std::dynamic_pointer_cast<TimerImpl>(timer);
    if (!impl || !impl->valid()) return;
    {
      std::lock_guard lock(mutex_);
      add_unique(items(mode).timers, impl);
    }
    impl->attach(shared_from_this());
    wake_up();
  }

  void remove_timer(const std::shared_ptr<Timer>& timer, std::string_view mode) override {
    auto impl = std::dynamic_pointer_cast<TimerImpl>(timer);
    if (!impl) return;
    std::lock_guard lock(mutex_);
    remove_item(items(mode).timers, impl);
  }

  void add_common_mode(std::string_view mode) override {
    if (mode == COMMON_MODES) return;
    {
      std::lock_guard lock(mutex_);
      common_modes_.insert(std::string(mode));
    }
    wake_up();
  }

  void perform(std::string_view mode, std::function<void()> block) override {
    if (!block) return;
    {
      std::lock_guard lock(mutex_);
      blocks_.emplace_back(std::string(mode), std::move(block));
    }
    wake_up();
  }

  void run() override {
    for (;;) {
      auto r = run_in_mode(DEFAULT_MODE, 1.0e10, false);
      if (r == RunResult::Stopped || r == RunResult::Finished) return;
    }
  }

  RunResult run_in_mode(std::string_view mode_name, double seconds, bool return_after_source_handled) override {
    if (!on_own_thread()) return RunResult::Finished;  // a loop serves only its own thread
    const std::string mode(mode_name);
    const auto deadline = deadline_after(seconds);
    std::unique_lock lock(mutex_);
    if (empty_locked(mode)) return RunResult::Finished;
    return pass_loop(lock, mode, deadline, return_after_source_handled);
  }

  void stop() override {
    std::lock_guard lock(mutex_);
    stop_ = true;
    woken_ = true;
    cv_.notify_all();
  }

  void wake_up() override {
    std::lock_guard lock(mutex_);
    woken_ = true;
    cv_.notify_all();
  }

  bool is_waiting() const override {
    std::lock_guard lock(mutex_);
    return waiting_;
  }

  bool is_main() const { return is_main_; }

 private:
  static clock::Instant deadline_after(double seconds) {
    const auto now = clock::now();
    if (!(seconds > 0)) return now;  // also NaN: one pass, no wait
    // Saturate: "forever" is given as a huge number of seconds.
    const double limit = static_cast<double>((clock::Instant::max() - now).count()) / 1e9;
    if (seconds >= limit) return clock::Instant::max();
    return now + std::chrono::duration_cast<clock::Duration>(std::chrono::duration<double>(seconds));
  }

  // The main loop's thread is the one whose id is the pid, also in a forked child.
  bool on_own_thread() const { return is_main_ ? is_main_thread() : thread_id() == tid_; }

  bool block_matches_locked(const std::string& block_mode, const std::string& mode) const {
    return block_mode == mode || (block_mode == COMMON_MODES && is_common_locked(mode));
  }

  // Takes the blocks queued for `mode`, in order.
  std::vector<std::function<void()>> take_blocks_locked(const std::string& mode) {
    std::vector<std::function<void()>> out;
    for (auto it = blocks_.begin(); it != blocks_.end();) {
      if (block_matches_locked(it->first, mode)) {
        out.push_back(std::move(it->second));
        it = blocks_.erase(it);
      } else {
        ++it;
      }
    }
    return out;
  }

  bool has_blocks_locked(const std::string& mode) const {
    for (auto& b : blocks_)
      if (block_matches_locked(b.first, mode)) return true;
    return false;
  }

  Mode& items(std::string_view mode) {
    if (mode == COMMON_MODES) return common_;
    return modes_[std::string(mode)];
  }

  bool is_common_locked(const std::string& mode) const { return common_modes_.count(mode) != 0; }

  // What the pass serves in `mode`: its own items plus the common items when it is a common mode.
  Mode collect_locked(const std::string& mode) {
    Mode out;
    auto it = modes_.find(mode);
    if (it != modes_.end()) {
      prune(it->second.sources);
      prune(it->second.timers);
      out = it->second;
    }
    if (is_common_locked(mode)) {
      prune(common_.sources);
      prune(common_.timers);
      for (auto& s : common_.sources) add_unique(out.sources, s);
      for (auto& t : common_.timers) add_unique(out.timers, t);
    }
    return out;
  }

  bool serves_main_queue_locked(const std::string& mode) const { return is_main_ && is_common_locked(mode); }

  // A mode with nothing to serve ends the run. The main loop in a common mode always has the
  // main queue to serve.
  bool empty_locked(const std::string& mode) {
    if (serves_main_queue_locked(mode) || has_blocks_locked(mode)) return false;
    auto m = collect_locked(mode);
    return m.sources.empty() && m.timers.empty();
  }

  RunResult pass_loop(std::unique_lock<std::mutex>& lock, const std::string& mode, clock::Instant deadline,
                      bool return_after_source_handled) {
    for (;;) {
      if (stop_) {
        stop_ = false;
        return RunResult::Stopped;
      }
      woken_ = false;
      Mode m = collect_locked(mode);
      const bool main_queue = serves_main_queue_locked(mode);
      auto blocks = take_blocks_locked(mode);
      lock.unlock();

      const auto now = clock::now();
      for (auto& t : m.timers) t->fire_if_due(now);
      bool handled = !blocks.empty();
      for (auto& b : blocks) guarded("block", b);
      blocks.clear();
      if (main_queue) handled |= drain_main_queue();
      for (auto& s : m.sources) {
        if (s->take_signal()) {
          s->perform();
          handled = true;
        }
      }

      lock.lock();
      if (stop_) {
        stop_ = false;
        return RunResult::Stopped;
      }
      if (handled && return_after_source_handled) return RunResult::HandledSource;
      if (empty_locked(mode)) return RunResult::Finished;
      const auto now2 = clock::now();
      if (now2 >= deadline) return RunResult::TimedOut;
      if (woken_ || pending_locked(mode)) continue;

      clock::Instant until = deadline;
      for (auto& t : collect_locked(mode).timers) until = std::min(until, t->next());
      if (until <= now2) continue;
      waiting_ = true;
      clock::wait_until(cv_, lock, until, [&] { return woken_ || stop_; });
      waiting_ = false;
      // Another pass fires what came due (a timer due at the limit included) before the
      // time-out is reported.
    }
  }

  // Work that arrived while callbacks ran unlocked and did not set `woken_` (a signal of a
  // source that was not yet attached to this loop, say).
  bool pending_locked(const std::string& mode) {
    if (has_blocks_locked(mode)) return true;
    auto m = collect_locked(mode);
    for (auto& s : m.sources)
      if (s->signalled()) return true;
    if (serves_main_queue_locked(mode)) {
      auto& q = main_queue_state();
      std::lock_guard ql(q.mutex);
      if (!q.busy && !q.jobs.empty()) return true;
    }
    return false;
  }

  // Runs the jobs queued when the drain began, one at a time, in order. Jobs posted meanwhile
  // wait for the next pass, so a job that posts again cannot starve the loop.
  static bool drain_main_queue() {
    auto& q = main_queue_state();
    std::size_t count = 0;
    {
      std::lock_guard ql(q.mutex);
      if (q.busy) return false;
      count = q.jobs.size();
    }
    bool ran = false;
    for (std::size_t i = 0; i < count; ++i) {
      std::function<void()> job;
      {
        std::lock_guard ql(q.mutex);
        if (q.busy || q.jobs.empty()) break;
        job = std::move(q.jobs.front());
        q.jobs.pop_front();
        q.busy = true;
      }
      guarded("main-queue job", job);
      job = nullptr;
      {
        std::lock_guard ql(q.mutex);
        q.busy = false;
      }
      ran = true;
    }
    return ran;
  }

  const pid_t tid_;
  const bool is_main_;
  mutable std::mutex mutex_;
  std::condition_variable_any cv_;
  std::map<std::string, Mode, std::less<>> modes_;
  Mode common_;
  std::set<std::string, std::less<>> common_modes_;
  std::deque<std::pair<std::string, std::function<void()>>> blocks_;
  bool stop_ = false;
  bool woken_ = false;
  bool waiting_ = false;
};

void SourceImpl::attach(const std::shared_ptr<LoopImpl>& loop) {
  std::lock_guard lock(mutex_);
  std::erase_if(loops_, [](const auto& w) { return w.expired(); });
  for (auto& w : loops_)
    if (w.lock() == loop) return;
  loops_.push_back(loop);
}

// Waking the loops here as well spares callers a lost wake-up when they forget it.
void SourceImpl::signal() {
  if (!valid_.load()) return;
  signalled_.store(true);
  std::vector<std::shared_ptr<LoopImpl>> loops;
  {
    std::lock_guard lock(mutex_);
    for (auto& w : loops_)
      if (auto l = w.lock()) loops.push_back(l);
  }
  for (auto& l : loops) l->wake_up();
}

void SourceImpl::invalidate() {
  valid_.store(false);
  std::vector<std::shared_ptr<LoopImpl>> loops;
  {
    std::lock_guard lock(mutex_);
    for (auto& w : loops_)
      if (auto l = w.lock()) loops.push_back(l);
    loops_.clear();
  }
  // The loops drop it at their next pass; waking them lets a run that has nothing else end.
  for (auto& l : loops) l->wake_up();
}

void TimerImpl::attach(const std::shared_ptr<LoopImpl>& loop) {
  std::lock_guard lock(mutex_);
  std::erase_if(loops_, [](const auto& w) { return w.expired(); });
  loops_.push_back(loop);
}

void TimerImpl::invalidate() {
  valid_.store(false);
  std::vector<std::shared_ptr<LoopImpl>> loops;
  {
    std::lock_guard lock(mutex_);
    for (auto& w : loops_)
      if (auto l = w.lock()) loops.push_back(l);
    loops_.clear();
  }
  for (auto& l : loops) l->wake_up();
}

std::shared_ptr<LoopImpl>& main_loop_slot() {
  // Kept for the life of the process: other threads hold it to post and stop.
  static auto* slot = new std::shared_ptr<LoopImpl>(std::make_shared<LoopImpl>(::getpid(), true));
  return *slot;
}

}  // namespace

std::shared_ptr<Source> make_source(std::function<void()> perform) {
  if (faults::check("make_source")) return nullptr;
  return std::make_shared<SourceImpl>(std::move(perform));
}

std::shared_ptr<Timer> make_timer(std::chrono::nanoseconds interval, std::function<void()> fire, bool repeats) {
  const auto first = clock::now() + std::max(interval, clock::Duration::zero());
  return make_timer_at(first, interval, std::move(fire), repeats);
}

std::shared_ptr<Timer> make_timer_at(clock::Instant first, std::chrono::nanoseconds interval,
                                     std::function<void()> fire, bool repeats) {
  return std::make_shared<TimerImpl>(first, interval, std::move(fire), repeats);
}

RunLoop& RunLoop::current() {
  if (is_main_thread()) return *main_loop_slot();
  thread_local std::shared_ptr<LoopImpl> loop = std::make_shared<LoopImpl>(thread_id(), false);
  return *loop;
}

RunLoop* RunLoop::main() {
  if (faults::check("main_run_loop")) return nullptr;
  return main_loop_slot().get();
}

bool is_main_thread() { return thread_id() == ::getpid(); }

namespace main_queue {

void post(std::function<void()> job) {
  if (!job) return;
  auto& q = main_queue_state();
  {
    std::lock_guard lock(q.mutex);
    q.jobs.push_back(std::move(job));
  }
  main_loop_slot()->wake_up();
}

}  // namespace main_queue

}  // namespace platform
