#include "macos/skylight.h"

#include <memory>

#include "platform/run_loop.h"
#include "platform/skylight.h"

namespace macos::skylight {

std::atomic<std::int32_t> CONNECTION{0};
std::atomic<std::uint64_t> ORDER_CHANGES{0};

void install_order_watch(std::promise<bool> ready) {
  namespace sky = platform::skylight;
  for (auto symbol : {sky::MAIN_CONNECTION_ID, sky::REGISTER_CONNECTION_NOTIFY_PROC, sky::CONNECTION_NOTIFICATION_PORT}) {
    if (!sky::resolvable(symbol)) {
      ready.set_value(false);
      return;
    }
  }
  const auto connection = sky::main_connection();
  if (connection == 0) {
    ready.set_value(false);
    return;
  }
  // A registration left behind by an attempt that failed later must not count changes.
  auto live = std::make_shared<std::atomic<bool>>(false);
  const auto status = sky::register_notify(connection, sky::WINDOW_ORDERED, [live](std::uint32_t, std::uint32_t) {
    if (!live->load()) return;
    ORDER_CHANGES.fetch_add(1);
    ORDER_CHANGES.notify_all();
  });
  if (status != 0) {
    ready.set_value(false);
    return;
  }
  auto source = sky::notification_source(connection);
  if (!source) {
    ready.set_value(false);
    return;
  }
  auto& loop = platform::RunLoop::current();
  loop.add_source(source, platform::DEFAULT_MODE);
  CONNECTION.store(connection);
  live->store(true);
  ready.set_value(true);
  loop.run();
}

}  // namespace macos::skylight
