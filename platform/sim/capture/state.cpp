// The capture stand-in's knobs and records, and its platform threads.
#include <mutex>
#include <thread>

#include "state.h"

namespace platform::capture {
namespace {

struct State {
  std::mutex mutex;
  Knobs knobs;
  std::vector<StreamRecord> records;
};

State& state() {
  static auto* s = new State;  // never destroyed: platform threads may use it while the process exits
  return *s;
}

}  // namespace

namespace detail {

void on_platform_thread(std::move_only_function<void()> work) {
  std::thread([work = std::move(work)]() mutable { work(); }).detach();
}

Error fault_error(int status) { return Error{knobs().error_domain, status}; }

void record_new(const StreamRecord& record) {
  auto& s = state();
  std::lock_guard lock(s.mutex);
  s.records.push_back(record);
}

void record_update(std::uint64_t id, const std::function<void(StreamRecord&)>& update) {
  auto& s = state();
  std::lock_guard lock(s.mutex);
  for (auto& r : s.records)
    if (r.id == id) update(r);
}

}  // namespace detail

void set_knobs(Knobs k) {
  auto& s = state();
  std::lock_guard lock(s.mutex);
  s.knobs = std::move(k);
}

Knobs knobs() {
  auto& s = state();
  std::lock_guard lock(s.mutex);
  return s.knobs;
}

std::vector<StreamRecord> streams() {
  auto& s = state();
  std::lock_guard lock(s.mutex);
  return s.records;
}

std::optional<StreamRecord> stream(std::uint64_t id) {
  auto& s = state();
  std::lock_guard lock(s.mutex);
  for (auto& r : s.records)
    if (r.id == id) return r;
  return std::nullopt;
}

int running_streams() {
  auto& s = state();
  std::lock_guard lock(s.mutex);
  int n = 0;
  for (auto& r : s.records) n += r.running ? 1 : 0;
  return n;
}

namespace detail {
void reset_images();
}

void reset() {
  {
    auto& s = state();
    std::lock_guard lock(s.mutex);
    s.knobs = Knobs{};
    // Running streams keep their records, so that their later stops are still counted.
    std::erase_if(s.records, [](const StreamRecord& r) { return !r.running; });
  }
  detail::reset_images();
}

}  // namespace platform::capture
