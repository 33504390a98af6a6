#include "platform/skylight.h"

namespace platform::skylight {

void load_framework() {}
void* symbol(std::string_view) { return nullptr; }
bool resolvable(std::string_view) { return false; }
const ObjcClass* class_named(std::string_view) { return nullptr; }
Selector register_selector(std::string_view) { return nullptr; }
bool responds_to(const ObjcClass*, Selector) { return false; }
std::shared_ptr<MachPort> wrap_port(MachPortName, std::function<void()>) { return nullptr; }
std::shared_ptr<Source> port_source(const std::shared_ptr<MachPort>&) { return nullptr; }
void release_event(ConnectionEvent*) {}

}  // namespace platform::skylight

namespace platform::sim::skylight {

void reset_symbols() {}
platform::skylight::ConnectionId own_connection() { return 0; }
std::vector<std::uint32_t> watched_windows(platform::skylight::ConnectionId) { return {}; }
bool order_in(std::uint32_t) { return false; }

}  // namespace platform::sim::skylight
