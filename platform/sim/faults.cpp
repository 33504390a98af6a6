// The fault table: one entry per armed call name, checked at every stand-in's entry.
#include "platform/faults.h"

#include <condition_variable>
#include <map>
#include <mutex>

namespace platform::faults {
namespace {

struct Entry {
  std::optional<Fault> fault;
  int hits = 0;
  int blocked = 0;
  std::uint64_t releases = 0;  // bumped to let blocked calls go
};

struct Table {
  std::mutex mutex;
  std::condition_variable released;
  std::map<std::string, Entry, std::less<>> entries;
};

Table& table() {
  static auto* t = new Table;  // never destroyed: a blocked call may outlive static destruction
  return *t;
}

Entry& entry(Table& t, std::string_view call) {
  auto it = t.entries.find(call);
  if (it == t.entries.end()) it = t.entries.emplace(std::string(call), Entry{}).first;
  return it->second;
}

}  // namespace

void set(std::string_view call, Fault fault) {
  auto& t = table();
  std::lock_guard lock(t.mutex);
  // times(0) leaves no call to apply to; only a negative count means every call.
  if (fault.remaining == 0) {
    entry(t, call).fault.reset();
  } else {
    entry(t, call).fault = fault;
  }
}

void clear(std::string_view call) {
  auto& t = table();
  std::lock_guard lock(t.mutex);
  entry(t, call).fault.reset();
}

void release(std::string_view call) {
  auto& t = table();
  {
    std::lock_guard lock(t.mutex);
    auto& e = entry(t, call);
    e.fault.reset();
    ++e.releases;
  }
  t.released.notify_all();
}

void reset() {
  auto& t = table();
  {
    std::lock_guard lock(t.mutex);
    for (auto& [_, e] : t.entries) {
      e.fault.reset();
      e.hits = 0;
      ++e.releases;
    }
  }
  t.released.notify_all();
}

std::optional<int> check(std::string_view call) {
  auto& t = table();
  std::unique_lock lock(t.mutex);
  auto& e = entry(t, call);  // entries are never erased, so the reference stays good
  ++e.hits;
  if (!e.fault) return std::nullopt;
  if (e.fault->skip > 0) {
    --e.fault->skip;
    return std::nullopt;
  }
  const Fault f = *e.fault;
  if (e.fault->remaining > 0 && --e.fault->remaining == 0) e.fault.reset();
  switch (f.kind) {
    case Fault::Kind::Fail:
      return f.status;
    case Fault::Kind::Slow:
      lock.unlock();
      clock::sleep_for(f.delay);
      return std::nullopt;
    case Fault::Kind::Never: {
      const auto seen = e.releases;
      ++e.blocked;
      // No limit by design: this is the call that never answers.
      t.released.wait(lock, [&] { return e.releases != seen; });
      --e.blocked;
      return std::nullopt;
    }
  }
  return std::nullopt;
}

int hits(std::string_view call) {
  auto& t = table();
  std::lock_guard lock(t.mutex);
  return entry(t, call).hits;
}

int blocked(std::string_view call) {
  auto& t = table();
  std::lock_guard lock(t.mutex);
  return entry(t, call).blocked;
}

}  // namespace platform::faults
