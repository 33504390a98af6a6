#include "macos/wait_change.h"

#include <chrono>

#include "macos/ax/notifications.h"
#include "macos/trace.h"
#include "platform/clock.h"

namespace macos {

Result<nlohmann::json> wait_change(const model::WaitChangeParams& params) {
  namespace clock = platform::clock;
  const auto start = clock::now();
  auto changed = ax::wait_change(params.pid, std::chrono::milliseconds(params.ms));
  if (!changed) return std::unexpected(std::move(changed.error()));
  const auto waited = std::chrono::duration_cast<std::chrono::milliseconds>(clock::now() - start).count();
  trace::line("wait_change: {} after {} ms", changed->value_or("no notification"), waited);
  return nlohmann::json{{"changed", *changed ? nlohmann::json(**changed) : nlohmann::json(nullptr)},
                        {"waitedMs", waited}};
}

}  // namespace macos
