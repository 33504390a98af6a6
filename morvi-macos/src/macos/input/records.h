// The process-wide records of background input: the batch lock and batch publication of the input
// runner, the person-input records the session event tap keeps, and the launch-watch count. Plain
// atomics and small mutex-guarded lists; the queries over them live in input/tap.h.
#pragma once

#include <atomic>
#include <cstdint>
#include <mutex>
#include <optional>
#include <vector>

#include <sys/types.h>

#include "platform/clock.h"

namespace macos::input {

using Instant = platform::clock::Instant;

// Written into the event source's user-data field (event field 42) of every event this server
// posts, so that its own session tap can tell them from the person's.
inline constexpr std::int64_t MARKER = 0x6D6F7276'69C0FFEE;

// Touch and typed-in entries count as recent while younger than this.
inline constexpr std::chrono::milliseconds FRESH{1500};
// How many of the person's last presses PRESS_RING remembers.
inline constexpr std::size_t PRESS_RING_SIZE = 32;

// ---- the input runner --------------------------------------------------------------------------

// The batch lock: held for a whole batch. Only ever taken with try_lock, so a second batch never
// waits for it.
extern std::mutex RUN;
// The stop counter: 0 at start, advanced by stop(); every batch compares it with its generation.
extern std::atomic<std::uint64_t> STOPS;
// Guards the publication of DRIVEN_PID, BATCHES and BATCH_RUNNING at batch start; a launch watch
// reads the three under it.
extern std::mutex BATCH_STATE;
// The target pid of the current or last batch; 0 for a screen batch.
extern std::atomic<pid_t> DRIVEN_PID;
// Number of batches started.
extern std::atomic<std::uint64_t> BATCHES;
// True while a batch runs, published with DRIVEN_PID and BATCHES.
extern std::atomic<bool> BATCH_RUNNING;
// True from the moment a batch holds RUN until it lets go: what a stop reports. Set outside
// BATCH_STATE, which a launch watch may hold through a whole guard check.
extern std::atomic<bool> BATCH_HELD;
// Events posted since the current batch began.
extern std::atomic<std::uint64_t> POSTED;

// ---- the session event tap ---------------------------------------------------------------------

// A tap has been created; never cleared. The status method reports it.
extern std::atomic<bool> TAP_INSTALLED;
// A batch is watching the person's input.
extern std::atomic<bool> WATCHING;
// Event type of the first person input seen while watching; 0 = none. Set only by a
// compare-and-swap from 0.
extern std::atomic<std::uint32_t> PERSON_EVENT;
// The driven window of the running window batch; TARGET_PID 0 = no window batch.
extern std::atomic<pid_t> TARGET_PID;
extern std::atomic<std::uint32_t> TARGET_WINDOW;

struct Touch {
  std::uint32_t window = 0;
  Instant at{};
};
struct PlacingEntry {
  std::uint32_t window = 0;
  bool touched = false;
};
// What SHARED guards: the person's recent touches per window (one entry per window) and the
// windows the arrangement is moving right now.
struct Touches {
  std::vector<Touch> touches;
  std::vector<PlacingEntry> placing;
};

template <typename T>
struct Guarded {
  std::mutex mutex;
  T value{};
};

extern Guarded<Touches> SHARED;
// When the person last switched applications, or may have.
extern Guarded<std::optional<Instant>> SWITCHED;
// When this server last posted a key-down that is a system hotkey.
extern Guarded<std::optional<Instant>> HOTKEY_AT;

struct Typed {
  pid_t pid = 0;
  Instant at{};
};
// When the person last pressed a key or button while each application was in front; one entry
// per pid, recent ones only.
extern Guarded<std::vector<Typed>> TYPED;

// The person's mouse-button presses seen so far; only grows.
extern std::atomic<std::uint64_t> PRESSES;

struct Press {
  std::uint32_t window = 0;
  std::uint64_t number = 0;  // the value PRESSES reached with this press
};
// The windows of the last PRESS_RING_SIZE presses, oldest first.
extern Guarded<std::vector<Press>> PRESS_RING;

// A pop-up menu this server opened is open.
extern std::atomic<bool> MENU_OPEN;
// Event type of the person's first key or mouse press while MENU_OPEN; 0 = none.
extern std::atomic<std::uint32_t> MENU_EVENT;

// Every application a window batch has driven since start-up, each once; never shrinks.
extern Guarded<std::vector<pid_t>> DRIVEN;

// ---- the person guard --------------------------------------------------------------------------

// Launch watches running now.
extern std::atomic<std::uint64_t> LAUNCH_WATCHES;

// ---- small helpers over the records ------------------------------------------------------------

// Inserts under the freshness rule: drops entries FRESH or older and the entry of the same key,
// then appends the new one. The caller holds the list's mutex.
void insert_touch(Touches& shared, std::uint32_t window, Instant now);
void insert_typed(std::vector<Typed>& typed, pid_t pid, Instant now);
// Pushes a press, dropping the oldest when the ring is full. The caller holds the mutex.
void push_press(std::vector<Press>& ring, Press press);
// Adds the pid to DRIVEN unless it is there.
void add_driven(pid_t pid);
// Sets the slot to `type` (0 stored as 1) when it holds 0; the first value wins.
void set_first(std::atomic<std::uint32_t>& slot, std::uint32_t type);

}  // namespace macos::input
