#include "macos/input/records.h"

#include <algorithm>

namespace macos::input {

std::mutex RUN;
std::atomic<std::uint64_t> STOPS{0};
std::mutex BATCH_STATE;
std::atomic<pid_t> DRIVEN_PID{0};
std::atomic<std::uint64_t> BATCHES{0};
std::atomic<bool> BATCH_RUNNING{false};
std::atomic<bool> BATCH_HELD{false};
std::atomic<std::uint64_t> POSTED{0};

std::atomic<bool> TAP_INSTALLED{false};
std::atomic<bool> WATCHING{false};
std::atomic<std::uint32_t> PERSON_EVENT{0};
std::atomic<pid_t> TARGET_PID{0};
std::atomic<std::uint32_t> TARGET_WINDOW{0};
Guarded<Touches> SHARED;
Guarded<std::optional<Instant>> SWITCHED;
Guarded<std::optional<Instant>> HOTKEY_AT;
Guarded<std::vector<Typed>> TYPED;
std::atomic<std::uint64_t> PRESSES{0};
Guarded<std::vector<Press>> PRESS_RING;
std::atomic<bool> MENU_OPEN{false};
std::atomic<std::uint32_t> MENU_EVENT{0};
Guarded<std::vector<pid_t>> DRIVEN;

std::atomic<std::uint64_t> LAUNCH_WATCHES{0};

void insert_touch(Touches& shared, std::uint32_t window, Instant now) {
  std::erase_if(shared.touches, [&](const Touch& t) { return now - t.at >= FRESH || t.window == window; });
  shared.touches.push_back({window, now});
}

void insert_typed(std::vector<Typed>& typed, pid_t pid, Instant now) {
  std::erase_if(typed, [&](const Typed& t) { return now - t.at >= FRESH || t.pid == pid; });
  typed.push_back({pid, now});
}

void push_press(std::vector<Press>& ring, Press press) {
  if (ring.size() >= PRESS_RING_SIZE) ring.erase(ring.begin(), ring.begin() + static_cast<std::ptrdiff_t>(ring.size() - PRESS_RING_SIZE + 1));
  ring.push_back(press);
}

void add_driven(pid_t pid) {
  std::lock_guard lock(DRIVEN.mutex);
  if (std::find(DRIVEN.value.begin(), DRIVEN.value.end(), pid) == DRIVEN.value.end()) DRIVEN.value.push_back(pid);
}

void set_first(std::atomic<std::uint32_t>& slot, std::uint32_t type) {
  std::uint32_t expected = 0;
  slot.compare_exchange_strong(expected, type == 0 ? 1 : type);
}

}  // namespace macos::input
