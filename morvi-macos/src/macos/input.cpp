#include "macos/input.h"

#include <memory>

#include "platform/events.h"
#include "platform/permissions.h"
#include "platform/run_loop.h"

namespace macos::input {

std::atomic<std::uint64_t> STOPS{0};
std::mutex BATCH_LOCK;
std::atomic<bool> TAP_INSTALLED{false};

namespace {

// The tap lives for the rest of the process; the input side switches it on and off.
std::shared_ptr<platform::events::Tap>& session_tap() {
  static auto* tap = new std::shared_ptr<platform::events::Tap>();
  return *tap;
}

void on_event(platform::events::EventType, const platform::events::Event&) {
  // The person's own input is watched by the input runner, which comes with batches.
}

// Mouse downs, ups and drags, moves, keys, flags changes and scrolls.
constexpr std::uint64_t SESSION_EVENT_MASK = 0x0E401CFE;

}  // namespace

Result<void> install_tap() {
  auto tap = platform::events::create_listen_only_session_tap(SESSION_EVENT_MASK, on_event);
  if (!tap) {
    const auto code = platform::permissions::preflight_listen_event() ? error::Code::Internal : error::Code::PermissionDenied;
    return fail(code, "Listen-only session event tap could not be created");
  }
  auto source = tap->source();
  if (!source) return fail(error::Code::Internal, "Event tap run loop source creation failed");
  auto* main = platform::RunLoop::main();
  if (main == nullptr) return fail(error::Code::Internal, "Main run loop is unavailable");
  main->add_source(source, platform::DEFAULT_MODE);
  tap->enable(false);
  session_tap() = std::move(tap);
  TAP_INSTALLED.store(true);
  return {};
}

nlohmann::json stop() {
  STOPS.fetch_add(1);
  bool in_flight = true;
  if (BATCH_LOCK.try_lock()) {
    in_flight = false;
    BATCH_LOCK.unlock();
  }
  return nlohmann::json{{"inFlight", in_flight}};
}

}  // namespace macos::input
