#include "macos/skylight.h"

namespace macos::skylight {

std::atomic<std::int32_t> ORDER_CONNECTION{0};

Symbols resolve() { return {}; }
const Symbols& symbols() {
  static const Symbols table = resolve();
  return table;
}
std::optional<std::string_view> missing() { return std::nullopt; }
bool post_to_pid(pid_t, platform::events::Event&, bool) { return false; }
std::array<std::uint8_t, platform::skylight::FOCUS_RECORD_BYTES> focus_record(std::uint32_t, bool) { return {}; }
bool focus_window(pid_t, std::uint32_t, bool) { return false; }
bool bring_front(pid_t, std::uint32_t) { return false; }
std::optional<pid_t> window_owner(std::uint32_t) { return std::nullopt; }
bool LazyStack::contains(std::uint32_t) { return false; }
std::optional<std::uint32_t> window_under(platform::skylight::Point, std::uint32_t, LazyStack&) { return std::nullopt; }
OrderWatch::~OrderWatch() = default;
std::optional<OrderWatch> watch_order(std::uint32_t) { return std::nullopt; }
bool install_order_watch() { return false; }

namespace testing {
void reload_symbols() {}
void notify(std::uint32_t, const void*, std::uint32_t) {}
}  // namespace testing

}  // namespace macos::skylight
