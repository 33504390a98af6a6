#include "platform/events.h"

#include "platform/faults.h"
#include "platform/permissions.h"

#include <algorithm>
#include <atomic>
#include <deque>
#include <mutex>
#include <vector>

namespace platform::events {
namespace {

class SimTap;

struct State {
  std::mutex mutex;
  std::vector<std::weak_ptr<SimTap>> taps;
};

State& state() {
  static State* s = new State();  // never destroyed: taps may outlive static destruction
  return *s;
}

class SimTap final : public Tap, public std::enable_shared_from_this<SimTap> {
 public:
  explicit SimTap(std::function<void(const Event&)> callback) : callback_(std::move(callback)) {}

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

  void deliver(const Event& event) {
    if (!enabled()) return;
    std::shared_ptr<Source> source;
    {
      std::lock_guard lock(mutex_);
      pending_.push_back(event);
      source = source_;
    }
    if (source) source->signal();
    if (auto* main = RunLoop::main()) main->wake_up();
  }

 private:
  void drain() {
    std::deque<Event> events;
    {
      std::lock_guard lock(mutex_);
      events.swap(pending_);
    }
    for (const auto& e : events) callback_(e);
  }

  std::function<void(const Event&)> callback_;
  std::atomic<bool> enabled_{false};
  std::mutex mutex_;
  std::shared_ptr<Source> source_;
  std::deque<Event> pending_;
};

}  // namespace

std::shared_ptr<Tap> create_listen_only_session_tap(std::function<void(const Event&)> callback) {
  if (faults::check("event_tap_create")) return nullptr;
  if (!permissions::preflight_listen_event()) return nullptr;
  auto& s = state();
  std::lock_guard lock(s.mutex);
  auto tap = std::make_shared<SimTap>(std::move(callback));
  std::erase_if(s.taps, [](const auto& w) { return w.expired(); });
  s.taps.push_back(tap);
  return tap;
}

}  // namespace platform::events

namespace platform::sim::events {

void post(const platform::events::Event& event) {
  std::vector<std::shared_ptr<platform::events::SimTap>> taps;
  {
    std::lock_guard lock(platform::events::state().mutex);
    for (const auto& w : platform::events::state().taps) {
      if (auto t = w.lock()) taps.push_back(t);
    }
  }
  for (const auto& t : taps) t->deliver(event);
}

}  // namespace platform::sim::events
