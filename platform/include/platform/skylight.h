// The private window-server calls, looked up at run time one symbol at a time: any of them may be
// missing, and a caller that needs a missing one does without.
// Fault names (platform/faults.h): "skylight_register" (a fail fault's status is the answer),
// "skylight_port" (a fail fault gives no source).
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <string_view>

#include "platform/run_loop.h"

namespace platform::skylight {

// Symbol names stay the framework's own.
inline constexpr std::string_view MAIN_CONNECTION_ID = "SLSMainConnectionID";
inline constexpr std::string_view REGISTER_CONNECTION_NOTIFY_PROC = "SLSRegisterConnectionNotifyProc";
inline constexpr std::string_view CONNECTION_NOTIFICATION_PORT = "SLSGetConnectionPortById";

// The window server's window-ordering notification.
inline constexpr std::uint32_t WINDOW_ORDERED = 808;

using ConnectionId = std::int32_t;

// Whether the symbol can be resolved in this process.
bool resolvable(std::string_view symbol);

// The process's main window-server connection; 0 when there is none (or the symbol is missing).
ConnectionId main_connection();

// Callback of a connection notification: the event number and its payload (for 808, the window
// number that changed order).
using NotifyProc = std::function<void(std::uint32_t event, std::uint32_t window)>;

// Registers `proc` for `event` on the connection. Returns 0 (success) or a window-server error.
std::int32_t register_notify(ConnectionId connection, std::uint32_t event, NotifyProc proc);

// The connection's notification port as a run-loop source: notifications registered on the
// connection are delivered by performing it, on the thread whose loop it was added to. nullptr
// when the port cannot be had.
std::shared_ptr<Source> notification_source(ConnectionId connection);

}  // namespace platform::skylight

// Controls of the simulated window server for tests.
namespace platform::sim::skylight {

void set_missing(std::string_view symbol, bool missing);
// Posts a window-ordering notification for `window` to every registered connection.
void window_ordered(std::uint32_t window);

}  // namespace platform::sim::skylight
