// The listen-only session event tap: its installation on the main run loop, its callback that
// keeps the person-input records (input/records.h), the switching of the tap on and off from other
// threads, and the small queries over the records.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <optional>
#include <utility>
#include <vector>

#include <sys/types.h>

#include "error.h"

namespace platform::events {
struct Event;
}

namespace macos::input {

// Event types the tap selects (and the two the system sends when it disabled the tap).
namespace event_type {
inline constexpr std::uint32_t LEFT_DOWN = 1, LEFT_UP = 2, RIGHT_DOWN = 3, RIGHT_UP = 4, MOVED = 5,
                               LEFT_DRAGGED = 6, RIGHT_DRAGGED = 7, KEY_DOWN = 10, KEY_UP = 11,
                               FLAGS_CHANGED = 12, SCROLL = 22, OTHER_DOWN = 25, OTHER_UP = 26,
                               OTHER_DRAGGED = 27, TAP_DISABLED_BY_TIMEOUT = 0xFFFFFFFE,
                               TAP_DISABLED_BY_USER_INPUT = 0xFFFFFFFF;
}
// Bit n selects event type n.
inline constexpr std::uint64_t TAP_MASK = 0x0E401CFE;

// How long another thread waits for the main thread to switch the tap.
inline constexpr std::chrono::seconds MAIN_WAIT{2};

// What the callback reads of an event: its type and the fields it looks at.
struct SessionEvent {
  std::uint32_t type = 0;
  std::int64_t user_data = 0;        // field 42: the marker on this server's own events
  std::int64_t source_pid = 0;       // field 41
  std::int64_t window_under = 0;     // field 91: the window under the pointer, 0 when unknown
  double x = 0, y = 0;               // location in global points
  std::uint16_t key_code = 0;        // field 9
  std::uint64_t flags = 0;           // modifier flags
};

// Creates the tap disabled with its source on the main run loop's default mode, and sets
// TAP_INSTALLED. Main thread only. Errors: permission_denied or internal "Listen-only session event
// tap could not be created", internal "Event tap run loop source creation failed", internal "Main
// run loop is unavailable".
Result<void> install_tap();

// The tap's callback on one event: keeps the person-input records. Main thread (the tap's source
// runs there); tests call it directly.
void observe_session_event(const SessionEvent& event);
// The same on the full event as the tap delivers it (`type` may be one of the two disabled types).
void observe_session_event(std::uint32_t type, const platform::events::Event& event);

// Switches the tap for a batch: on at start (creating the tap when start-up could not), off at end
// (it stays on while launch watches run or any application was driven). Sets WATCHING. Not on the
// main thread. Errors: timeout "Main-thread event tap control timed out", permission_denied "Input
// requires the listen-only session event tap, which Accessibility has not yet allowed".
Result<void> watch(bool on);

// Switches the tap off when no batch runs, no launch watch is active and nothing was driven.
// Not on the main thread; a main thread that does not answer is reported on standard error.
void release_tap_when_idle();

// The launch watch's switch: creates the tap when there is none, enables it. False when the main
// thread did not answer in time.
bool enable_for_launch_watch();

// Runs `job` on the main queue and waits at most MAIN_WAIT for its answer; none on time-out, or
// when the job found itself off the main thread. A job that starts after the wait ended does
// nothing.
std::optional<bool> on_main(std::function<bool()> job);

// Whether the pid is in DRIVEN; without a pid, whether any application was driven.
bool driven(std::optional<pid_t> pid = std::nullopt);
// Whether the key with these event flags is a system hotkey.
bool hotkey(std::uint16_t key_code, std::uint64_t flags);
// Whether the person pressed a key or button within the last 1500 ms while the pid was in front.
bool typed_in(pid_t pid);
// Whether the person switched applications, or may have, within the last second.
bool person_switched();

// Stands for the windows the arrangement is moving now; dropping it empties that list.
class Placing {
 public:
  Placing() = default;
  Placing(const Placing&) = delete;
  Placing& operator=(const Placing&) = delete;
  Placing(Placing&& other) noexcept : live_(std::exchange(other.live_, false)) {}
  Placing& operator=(Placing&& other) noexcept;
  ~Placing();

  // Whether the person used the window (or typed in its application) while it was being placed,
  // or within the last 1500 ms.
  bool touched(std::uint32_t window, pid_t pid) const;

 private:
  friend Placing placing(const std::vector<std::uint32_t>& windows);
  bool live_ = false;
};

// Replaces the placing list with these windows, none touched.
Placing placing(const std::vector<std::uint32_t>& windows);

}  // namespace macos::input
