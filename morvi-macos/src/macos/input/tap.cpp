#include "macos/input/tap.h"

#include <memory>

#include "macos/input/records.h"
#include "platform/events.h"
#include "platform/permissions.h"
#include "platform/run_loop.h"

namespace macos::input {

namespace {

// The tap lives for the rest of the process; only the main thread touches it.
std::shared_ptr<platform::events::Tap>& session_tap() {
  static auto* tap = new std::shared_ptr<platform::events::Tap>();
  return *tap;
}

void on_event(const platform::events::Event&) {}

}  // namespace

Result<void> install_tap() {
  auto tap = platform::events::create_listen_only_session_tap(on_event);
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

}  // namespace macos::input
