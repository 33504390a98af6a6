// What reached the simulated applications and the screen, in order, for the control socket's
// `events` op: accessibility actions and writes (route "ax"), and the routes of posted input.
// One sequence for every route; only the newest CAPACITY records are kept.
#pragma once

#include <sys/types.h>

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "platform/types.h"

namespace platform::sim::event_log {

inline constexpr std::size_t CAPACITY = 4096;

enum class Route : std::uint8_t { Hid, Pid, Ax };
std::string_view route_name(Route route);  // "hid", "pid", "ax"

struct Record {
  std::uint64_t seq = 0;  // assigned by append
  Route route = Route::Ax;
  pid_t pid = 0;
  WindowNumber window = 0;  // 0: none
  // Posted events: the platform's event type number and what it carries.
  std::optional<int> type;
  std::optional<std::pair<double, double>> point;  // global points
  std::optional<int> key_code;
  std::optional<std::uint64_t> flags;
  std::optional<int> click_state;
  std::optional<std::string> text;
  // Focus records and accessibility entries: "focus", "AXPress", "AXValue", ...
  std::string action;
  // Accessibility entries: the element and the status the application answered.
  std::uint64_t token = 0;
  std::optional<std::int32_t> status;
};

// Stores the record under the next sequence number and returns that number.
std::uint64_t append(Record record);

struct Slice {
  std::vector<Record> records;  // seq >= since, in order
  std::uint64_t next = 1;       // the sequence number the next record will get
  std::uint64_t lost = 0;       // records from `since` on that are no longer kept
};
Slice since(std::uint64_t seq);

}  // namespace platform::sim::event_log
