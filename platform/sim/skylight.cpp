#include "platform/skylight.h"

#include "platform/faults.h"

#include <deque>
#include <mutex>
#include <set>
#include <string>
#include <utility>
#include <vector>

namespace platform::skylight {
namespace {

constexpr ConnectionId MAIN = 0x1a03;
constexpr std::int32_t CG_ERROR_FAILURE = 1000;

struct Registration {
  std::uint32_t event;
  NotifyProc proc;
};

struct State {
  std::mutex mutex;
  std::set<std::string, std::less<>> missing;
  std::vector<Registration> registrations;
  std::deque<std::pair<std::uint32_t, std::uint32_t>> pending;
  std::shared_ptr<Source> source;
  RunLoop* loop = nullptr;
};

State& state() {
  static State* s = new State();  // never destroyed: the window-order thread outlives statics
  return *s;
}

void drain() {
  auto& s = state();
  std::deque<std::pair<std::uint32_t, std::uint32_t>> pending;
  std::vector<Registration> regs;
  {
    std::lock_guard lock(s.mutex);
    pending.swap(s.pending);
    regs = s.registrations;
  }
  for (const auto& [event, window] : pending) {
    for (const auto& r : regs) {
      if (r.event == event) r.proc(event, window);
    }
  }
}

}  // namespace

bool resolvable(std::string_view symbol) {
  std::lock_guard lock(state().mutex);
  return !state().missing.contains(symbol);
}

ConnectionId main_connection() { return resolvable(MAIN_CONNECTION_ID) ? MAIN : 0; }

std::int32_t register_notify(ConnectionId connection, std::uint32_t event, NotifyProc proc) {
  if (auto status = faults::check("skylight_register")) return *status;
  auto& s = state();
  std::lock_guard lock(s.mutex);
  if (connection != MAIN || !proc) return CG_ERROR_FAILURE;
  s.registrations.push_back({event, std::move(proc)});
  return 0;
}

std::shared_ptr<Source> notification_source(ConnectionId connection) {
  if (faults::check("skylight_port")) return nullptr;
  auto& s = state();
  {
    std::lock_guard lock(s.mutex);
    if (connection != MAIN) return nullptr;
    if (s.source) return s.source;
  }
  auto source = make_source(drain);
  std::lock_guard lock(s.mutex);
  if (!s.source) {
    s.source = source;
    s.loop = &RunLoop::current();
  }
  return s.source;
}

}  // namespace platform::skylight

namespace platform::sim::skylight {

void set_missing(std::string_view symbol, bool missing) {
  auto& s = platform::skylight::state();
  std::lock_guard lock(s.mutex);
  if (missing) {
    s.missing.emplace(symbol);
  } else if (auto it = s.missing.find(symbol); it != s.missing.end()) {
    s.missing.erase(it);
  }
}

void window_ordered(std::uint32_t window) {
  auto& s = platform::skylight::state();
  std::shared_ptr<platform::Source> source;
  platform::RunLoop* loop = nullptr;
  {
    std::lock_guard lock(s.mutex);
    s.pending.emplace_back(platform::skylight::WINDOW_ORDERED, window);
    source = s.source;
    loop = s.loop;
  }
  if (source) source->signal();
  if (loop) loop->wake_up();
}

}  // namespace platform::sim::skylight
