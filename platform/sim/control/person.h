// The control socket's "person" operation: the person at the simulated Mac moves the pointer,
// clicks, types, switches applications and waits, changing the world as the system would.
#pragma once

#include <condition_variable>
#include <expected>
#include <mutex>
#include <string>

#include <nlohmann/json.hpp>

namespace platform::sim::control {

// Runs {"op": "person", "do": [step, ...]}: every step is checked before the first one runs, so a
// refused request changes nothing. The refusal as a sentence.
std::expected<nlohmann::json, std::string> person(const nlohmann::json& request);

// Ends the person's waits on the thread that heeds it, so that a listener being dropped (at the
// process's shutdown) is not held up by a long wait; the steps after such a wait are not taken.
struct WaitStop {
  std::mutex mutex;
  std::condition_variable_any wake;
  bool stopping = false;
  void stop();
};

// The stop that the person's waits on this thread heed; none (the default): a wait runs its time.
void heed_on_this_thread(WaitStop* stop);

}  // namespace platform::sim::control
