#include "log.h"

#include <algorithm>
#include <deque>
#include <mutex>

namespace platform::sim::event_log {

namespace {

struct Log {
  std::mutex mutex;
  std::deque<Record> records;
  std::uint64_t next = 1;
};

Log& log() {
  static auto* l = new Log;  // never destroyed: applications may still act while the process exits
  return *l;
}

}  // namespace

std::string_view route_name(Route route) {
  switch (route) {
    case Route::Hid: return "hid";
    case Route::Pid: return "pid";
    case Route::Ax: return "ax";
  }
  return "ax";
}

std::uint64_t append(Record record) {
  auto& l = log();
  std::lock_guard lock(l.mutex);
  record.seq = l.next++;
  l.records.push_back(std::move(record));
  if (l.records.size() > CAPACITY) l.records.pop_front();
  return l.records.back().seq;
}

Slice since(std::uint64_t seq) {
  auto& l = log();
  std::lock_guard lock(l.mutex);
  Slice out;
  out.next = l.next;
  const std::uint64_t from = std::max<std::uint64_t>(seq, 1);
  const std::uint64_t oldest = l.records.empty() ? l.next : l.records.front().seq;
  if (from < oldest) out.lost = oldest - from;
  // Sequence numbers are consecutive, so the first record wanted is found by subtraction.
  const std::uint64_t skip = from > oldest ? std::min<std::uint64_t>(from - oldest, l.records.size()) : 0;
  out.records.assign(l.records.begin() + static_cast<std::ptrdiff_t>(skip), l.records.end());
  return out;
}

}  // namespace platform::sim::event_log
