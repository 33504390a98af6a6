// Session event taps: a mask, a callback run through a run-loop source, in posting order.
#include <algorithm>
#include <atomic>
#include <condition_variable>
#include <deque>
#include <mutex>
#include <utility>
#include <vector>

#include "platform/clock.h"
#include "platform/faults.h"
#include "platform/permissions.h"
#include "taps.h"

namespace platform::events {
namespace {

class SimTap;

struct TapList {
  std::mutex mutex;
  std::vector<std::weak_ptr<SimTap>> taps;
  std::atomic<std::uint64_t> callbacks{0};
};

TapList& tap_list() {
  static auto* s = new TapList();  // never destroyed: taps may outlive static destruction
  return *s;
}

std::vector<std::shared_ptr<SimTap>> live_taps() {
  auto& s = tap_list();
  std::lock_guard lock(s.mutex);
  std::vector<std::shared_ptr<SimTap>> out;
  for (const auto& w : s.taps)
    if (auto t = w.lock()) out.push_back(std::move(t));
  return out;
}

class SimTap final : public Tap, public std::enable_shared_from_this<SimTap> {
 public:
  SimTap(std::uint64_t mask, TapCallback callback) : mask_(mask), callback_(std::move(callback)) {}

  void enable(bool on) override { enabled_.store(on); }
  bool enabled() const override { return enabled_.load(); }

  std::shared_ptr<Source> source() override {
    if (faults::check("event_tap_source")) return nullptr;
    std::lock_guard lock(mutex_);
    if (!source_) {
      std::weak_ptr<SimTap> self = weak_from_this();
      source_ = make_source([self] {
        if (auto tap = self.lock()) tap->drain();
      });
    }
    return source_;
  }

  // Whether the tap takes the event now (enabled and the type in its mask).
  bool wants(EventType t) const { return enabled() && (mask_ & mask_bit(t)) != 0; }

  void queue(EventType t, const Event& event) {
    std::shared_ptr<Source> source;
    {
      std::lock_guard lock(mutex_);
      pending_.emplace_back(t, event);
      ++queued_;
      source = source_;
    }
    if (source) source->signal();
    if (auto* main = RunLoop::main()) main->wake_up();
  }

  // The system switches the tap off and says so through the callback.
  void disable(EventType reason) {
    if (!enabled_.exchange(false)) return;
    queue(reason, Event{});
  }

  // Until the callbacks of everything queued so far have run, or the deadline.
  bool wait_drained(clock::Instant deadline) {
    std::unique_lock lock(mutex_);
    if (!source_ || !source_->valid()) return true;  // nothing can deliver them
    const auto target = queued_;
    return clock::wait_until(drained_, lock, deadline, [&] { return delivered_ >= target; });
  }

 private:
  void drain() {
    std::deque<std::pair<EventType, Event>> events;
    {
      std::lock_guard lock(mutex_);
      events.swap(pending_);
    }
    for (const auto& [t, e] : events) {
      callback_(t, e);
      tap_list().callbacks.fetch_add(1);
      {
        std::lock_guard lock(mutex_);
        ++delivered_;
      }
      drained_.notify_all();
    }
  }

  const std::uint64_t mask_;
  TapCallback callback_;
  std::atomic<bool> enabled_{false};
  std::mutex mutex_;
  std::condition_variable_any drained_;
  std::shared_ptr<Source> source_;
  std::deque<std::pair<EventType, Event>> pending_;
  std::uint64_t queued_ = 0;
  std::uint64_t delivered_ = 0;
};

}  // namespace

std::shared_ptr<Tap> create_listen_only_session_tap(std::uint64_t mask, TapCallback callback) {
  if (faults::check("event_tap_create")) return nullptr;
  if (!permissions::preflight_listen_event()) return nullptr;
  auto& s = tap_list();
  std::lock_guard lock(s.mutex);
  auto tap = std::make_shared<SimTap>(mask, std::move(callback));
  std::erase_if(s.taps, [](const auto& w) { return w.expired(); });
  s.taps.push_back(tap);
  return tap;
}

}  // namespace platform::events

namespace platform::sim::events {

using platform::events::Event;
using platform::events::EventType;

void feed_taps(const Event& event) {
  if (faults::check("event_tap_timeout")) {
    disable_taps(platform::events::type::TAP_DISABLED_BY_TIMEOUT);
    return;
  }
  for (const auto& tap : platform::events::live_taps())
    if (tap->wants(event.type)) tap->queue(event.type, event);
}

void disable_taps(EventType reason) {
  for (const auto& tap : platform::events::live_taps()) tap->disable(reason);
}

bool flush_taps() {
  // A bound, so that a main loop that does not run cannot hold the caller for ever.
  const auto deadline = clock::now() + std::chrono::seconds(2);
  bool all = true;
  for (const auto& tap : platform::events::live_taps()) all = tap->wait_drained(deadline) && all;
  return all;
}

std::uint64_t tap_callbacks() { return platform::events::tap_list().callbacks.load(); }

}  // namespace platform::sim::events
