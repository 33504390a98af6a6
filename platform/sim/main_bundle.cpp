#include "platform/main_bundle.h"

#include <mutex>

namespace platform::main_bundle {

namespace {
struct State {
  std::mutex mutex;
  std::optional<std::string> id;
};
State& state() {
  static State* s = new State;  // outlives static destruction: the host may ask at any time
  return *s;
}
}  // namespace

std::optional<std::string> identifier() {
  std::lock_guard lock(state().mutex);
  return state().id;
}

namespace sim {
void set_identifier(std::optional<std::string> id) {
  std::lock_guard lock(state().mutex);
  state().id = std::move(id);
}
}  // namespace sim

}  // namespace platform::main_bundle
