// The private window-server side of input delivery: for now the window-order watch that start-up
// runs on its own thread.
#pragma once

#include <atomic>
#include <cstdint>
#include <future>

namespace macos::skylight {

// The window-server connection the watch opened, for the input side; 0 until then.
extern std::atomic<std::int32_t> CONNECTION;
// Bumped on every window-ordering notification; the input side waits on it.
extern std::atomic<std::uint64_t> ORDER_CHANGES;

// Body of the window-order thread. Reports true on `ready` once notifications are registered and
// then serves them on this thread's run loop for the rest of the process; reports false and
// returns when a symbol is missing or a step fails.
void install_order_watch(std::promise<bool> ready);

}  // namespace macos::skylight
