// The private window-server framework as a process finds it: looked up at run time symbol by symbol,
// any of which may be missing. Each name resolves or not at its first look-up and stays so for the
// life of the process. What the server calls through the looked-up entry points:
//
//   auto post = reinterpret_cast<skylight::PostToPid>(skylight::symbol(skylight::POST_TO_PID));
//   if (post) post(pid, event);
//
// Symbol names stay the framework's own. On a Mac `symbol` is a global-scope symbol look-up after the
// framework has been loaded; here the simulated window server answers.
//
// Fault names (platform/faults.h), each the symbol's own name: a fail fault's status is what the
// call answers instead of 0 (the calls that answer no status ignore it):
// "GetProcessForPID", "SLPSPostEventRecordTo", "SLPSSetFrontProcessWithOptions", "SLSGetWindowOwner",
// "SLSConnectionGetPID", "SLSFindWindowAndOwner", "SLSNewConnection", "SLSRegisterConnectionNotifyProc",
// "SLSRequestNotificationsForWindows", "SLSGetEventPort"; "SLEventRecordPointer" (any fail fault: a
// null record); "messageWithEventRecord:pid:version:" (any fail fault: a nil message);
// "mach_port_create" (any fail fault: no port); "mach_port_source" (any fail fault: no source).
#pragma once

#include <sys/types.h>

#include <cstdint>
#include <functional>
#include <memory>
#include <string_view>
#include <vector>

#include "platform/run_loop.h"
#include "platform/types.h"

namespace platform::events {
struct Event;  // a Core Graphics event (platform/events.h)
}

namespace platform::skylight {

// ---- names ----

inline constexpr std::string_view POST_TO_PID = "SLEventPostToPid";
inline constexpr std::string_view SET_AUTHENTICATION_MESSAGE = "SLEventSetAuthenticationMessage";
inline constexpr std::string_view RECORD_POINTER = "SLEventRecordPointer";
inline constexpr std::string_view SET_WINDOW_LOCATION = "SLEventSetWindowLocation";
inline constexpr std::string_view SET_INTEGER_VALUE_FIELD = "SLEventSetIntegerValueField";
inline constexpr std::string_view POST_EVENT_RECORD_TO = "SLPSPostEventRecordTo";
inline constexpr std::string_view GET_PROCESS_FOR_PID = "GetProcessForPID";
inline constexpr std::string_view SET_FRONT_PROCESS_WITH_OPTIONS = "SLPSSetFrontProcessWithOptions";
inline constexpr std::string_view MAIN_CONNECTION_ID = "SLSMainConnectionID";
inline constexpr std::string_view GET_WINDOW_OWNER = "SLSGetWindowOwner";
inline constexpr std::string_view CONNECTION_GET_PID = "SLSConnectionGetPID";
inline constexpr std::string_view FIND_WINDOW_AND_OWNER = "SLSFindWindowAndOwner";
inline constexpr std::string_view NEW_CONNECTION = "SLSNewConnection";
inline constexpr std::string_view REGISTER_CONNECTION_NOTIFY_PROC = "SLSRegisterConnectionNotifyProc";
inline constexpr std::string_view REQUEST_NOTIFICATIONS_FOR_WINDOWS = "SLSRequestNotificationsForWindows";
inline constexpr std::string_view GET_EVENT_PORT = "SLSGetEventPort";
inline constexpr std::string_view CREATE_NEXT_EVENT = "SLEventCreateNextEvent";
inline constexpr std::string_view MACH_PORT_SET_OPTIONS = "_CFMachPortSetOptions";
// The Objective-C pieces of the event authentication.
inline constexpr std::string_view AUTHENTICATION_CLASS = "SLSEventAuthenticationMessage";
inline constexpr std::string_view AUTHENTICATION_SELECTOR = "messageWithEventRecord:pid:version:";
inline constexpr std::string_view MSG_SEND = "objc_msgSend";
// Not of the framework: the system library's private responsible-process call.
inline constexpr std::string_view RESPONSIBLE_PID = "responsibility_get_pid_responsible_for_pid";

// The path the framework is loaded from.
inline constexpr std::string_view FRAMEWORK_PATH = "/System/Library/PrivateFrameworks/SkyLight.framework/SkyLight";

// The window server's notification that a window was ordered in.
inline constexpr std::uint32_t WINDOW_ORDERED = 808;
// The window-server integer field that names an event's window.
inline constexpr std::uint32_t FIELD_WINDOW = 51;
// Options of a front-process change that bring the given window along.
inline constexpr std::uint32_t FRONT_WITH_WINDOW = 0x200;
// The length of a focus record posted with SLPSPostEventRecordTo.
inline constexpr std::size_t FOCUS_RECORD_BYTES = 248;

// ---- types the calls use ----

using ConnectionId = std::int32_t;
using Status = std::int32_t;  // 0: success; otherwise a window-server or OS error
using MachPortName = std::uint32_t;

// The 8-byte process serial number of a GUI process.
struct ProcessSerialNumber {
  std::uint32_t high = 0;
  std::uint32_t low = 0;
  friend bool operator==(const ProcessSerialNumber&, const ProcessSerialNumber&) = default;
};

struct Point {
  double x = 0;
  double y = 0;
  friend bool operator==(const Point&, const Point&) = default;
};

// Opaque objects of the framework and the Objective-C runtime.
struct EventRecord;            // the window-server record behind an event
struct AuthenticationMessage;  // an authentication message, owned by the event it is attached to
struct ObjcClass;
struct ObjcSelector;
using Selector = const ObjcSelector*;
struct ConnectionEvent;  // a pending event of a connection; released with release_event
struct MachPort;         // a Core Foundation Mach port (wrap_port)

// Signatures of the entry points behind the names above.
using PostToPid = void (*)(pid_t pid, events::Event* event);
using SetAuthenticationMessage = void (*)(events::Event* event, AuthenticationMessage* message);
using RecordPointer = EventRecord* (*)(events::Event* event);
using SetWindowLocation = void (*)(events::Event* event, Point local);
using SetIntegerValueField = void (*)(events::Event* event, std::uint32_t field, std::int64_t value);
// `record` holds FOCUS_RECORD_BYTES bytes (its length is in byte 4).
using PostEventRecordTo = Status (*)(const ProcessSerialNumber* process, const std::uint8_t* record);
using GetProcessForPid = Status (*)(pid_t pid, ProcessSerialNumber* out);
using SetFrontProcessWithOptions = Status (*)(const ProcessSerialNumber* process, std::uint32_t window,
                                              std::uint32_t options);
using MainConnectionId = ConnectionId (*)();
using GetWindowOwner = Status (*)(ConnectionId connection, std::uint32_t window, ConnectionId* owner);
using ConnectionGetPid = Status (*)(ConnectionId connection, pid_t* pid);
// From `start` 0 with direction 1: the topmost window containing `where`; from window `start` with
// direction -1: the next window below it containing `where`. Window 0 when there is none.
using FindWindowAndOwner = Status (*)(ConnectionId connection, std::uint32_t start, std::int32_t direction,
                                      std::int32_t reserved, Point where, Point* local, std::uint32_t* window,
                                      ConnectionId* owner);
using NewConnection = Status (*)(std::int32_t zero, ConnectionId* out);
// A notification procedure: the type, its data and length, and the context it was registered with.
using NotifyProc = void (*)(std::uint32_t type, const void* data, std::uint32_t length, void* context);
using RegisterConnectionNotifyProc = Status (*)(ConnectionId connection, NotifyProc proc, std::uint32_t type,
                                                void* context);
// Exactly these windows are watched from now on; (nullptr, 0) watches none.
using RequestNotificationsForWindows = Status (*)(ConnectionId connection, const std::uint32_t* windows,
                                                  std::int32_t count);
using GetEventPort = Status (*)(ConnectionId connection, MachPortName* port);
// The next pending event of the connection, or nullptr; the caller releases it (release_event).
using CreateNextEvent = ConnectionEvent* (*)(ConnectionId connection);
using MachPortSetOptions = void (*)(MachPort* port, std::uint32_t options);
// objc_msgSend as used with the authentication selector: the class, the selector, the event's
// record, the pid the event goes to and the version (0). nullptr: nil.
using MessageWithEventRecord = AuthenticationMessage* (*)(const ObjcClass* cls, Selector selector,
                                                          EventRecord* record, pid_t pid, std::int32_t version);
// The pid responsible for a process (a service process's host), or 0 or less for none.
using ResponsiblePid = pid_t (*)(pid_t pid);

// ---- look-ups ----

// Loads the framework into the global symbol scope; a failed load is silent (later look-ups of its
// symbols then find nothing).
void load_framework();
// The entry point of a symbol in the process's global scope; nullptr when it is absent.
void* symbol(std::string_view name);
// Whether symbol(name) finds it.
bool resolvable(std::string_view name);
// The Objective-C runtime: a class by name (nullptr when absent), a registered selector, and whether
// a class object responds to a selector.
const ObjcClass* class_named(std::string_view name);
Selector register_selector(std::string_view name);
bool responds_to(const ObjcClass* cls, Selector selector);

// ---- Core Foundation pieces of the notification port ----

// Wraps a connection's event port with a callback run on the thread whose run loop holds its
// source. nullptr when the port cannot be wrapped.
std::shared_ptr<MachPort> wrap_port(MachPortName port, std::function<void()> callback);
// The port's run-loop source (order 0); nullptr when it cannot be made.
std::shared_ptr<Source> port_source(const std::shared_ptr<MachPort>& port);
// Releases an event taken with CreateNextEvent.
void release_event(ConnectionEvent* event);

}  // namespace platform::skylight

// Controls of the simulated window server for tests.
namespace platform::sim::skylight {

// Which names resolve is read from the world's `skylight_missing` at the first look-up and kept;
// this forgets it so that the next look-up reads the world again (tests only).
void reset_symbols();

// Whether `name` is one a process can look up here (a function symbol, the authentication class,
// its selector, objc_msgSend or the responsibility call), so that a desktop naming a missing symbol
// with a typo is refused rather than silently missing nothing.
bool known_symbol(std::string_view name);

// The connection the process's own windows belong to (what SLSMainConnectionID answers).
platform::skylight::ConnectionId own_connection();
// The windows a connection watches (its last SLSRequestNotificationsForWindows).
std::vector<std::uint32_t> watched_windows(platform::skylight::ConnectionId connection);
// Orders a window in as the window server does for a raise: in front of its layer, and a
// notification to each connection watching it. False for an unknown window.
bool order_in(std::uint32_t window);

}  // namespace platform::sim::skylight
