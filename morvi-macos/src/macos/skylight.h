// The server's one door to the private window-server framework: its entry points resolved one by one
// on first use and kept for the life of the process, small operations over them that answer false or
// none when a piece is missing, and the window-order thread that tells a waiting press when its
// window was ordered in.
#pragma once

#include <sys/types.h>

#include <array>
#include <atomic>
#include <cstdint>
#include <expected>
#include <functional>
#include <optional>
#include <string_view>
#include <utility>
#include <vector>

#include "macos/ax/windows.h"
#include "macos/capture/channel.h"
#include "platform/clock.h"
#include "platform/skylight.h"

namespace platform::events {
struct Event;
}

namespace macos::skylight {

// The resolved entry points, null where absent, in this order.
enum class Entry : std::uint8_t {
  PostToPid,
  SetAuthenticationMessage,
  RecordPointer,
  SetWindowLocation,
  SetIntegerValueField,
  PostEventRecordTo,
  GetProcessForPid,
  SetFrontProcessWithOptions,
  MainConnectionId,
  GetWindowOwner,
  ConnectionGetPid,
  FindWindowAndOwner,
  NewConnection,
  RegisterConnectionNotifyProc,
  RequestNotificationsForWindows,
  GetEventPort,
  CreateNextEvent,
  MachPortSetOptions,
  AuthenticationClass,  // kept only when it answers the selector and objc_msgSend was found
  Selector,
  MsgSend,
};
inline constexpr std::size_t ENTRIES = 21;

struct Symbols {
  std::array<const void*, ENTRIES> entries{};

  const void* operator[](Entry e) const { return entries[static_cast<std::size_t>(e)]; }
  // The entry as its function type; nullptr when absent.
  template <typename F>
  F get(Entry e) const {
    return reinterpret_cast<F>(const_cast<void*>((*this)[e]));
  }
};

// Builds the table: loads the framework, registers the selector, looks up the 18 functions in table
// order, then the class and objc_msgSend.
Symbols resolve();
// The process's table, built once on first use.
const Symbols& symbols();

// The text naming the authentication class and its selector in `missing`.
inline constexpr std::string_view AUTHENTICATION = "SLSEventAuthenticationMessage messageWithEventRecord:pid:version:";

// The first piece that window-addressed input needs and that is absent, or none.
std::optional<std::string_view> missing();

// Posts `event` to the process; with `authenticate` it first attaches an authentication message made
// for this event and pid. False, with nothing posted, when a needed piece is missing or a step gives
// null. The caller keeps the event.
bool post_to_pid(pid_t pid, platform::events::Event& event, bool authenticate);

// The 248-byte record that makes a window key in its application (focus) or takes that away.
std::array<std::uint8_t, platform::skylight::FOCUS_RECORD_BYTES> focus_record(std::uint32_t window, bool focus);
// Posts the focus record for the window to its process; true when it was taken.
bool focus_window(pid_t pid, std::uint32_t window, bool focus);

// Makes the process the front process with that window (0: none in particular).
bool bring_front(pid_t pid, std::uint32_t window);

// The pid of the process that owns the window, through its connection; none when a piece is missing,
// a call fails or the pid is not positive.
std::optional<pid_t> window_owner(std::uint32_t window);

// The window stack, read at most once and only when first needed; an unreadable stack is empty.
class LazyStack {
 public:
  explicit LazyStack(std::function<std::vector<windows::Stacked>()> read) : read_(std::move(read)) {}
  bool contains(std::uint32_t window);

 private:
  std::function<std::vector<windows::Stacked>()> read_;
  std::optional<std::vector<windows::Stacked>> stack_;
};

// Hit-tests at most this many windows down the stack under a point.
inline constexpr int WINDOW_UNDER_EXAMINED = 17;

// The topmost window under `point` (global points) that is the target or a window of the stack,
// passing over the server's own windows; none after WINDOW_UNDER_EXAMINED windows examined.
std::optional<std::uint32_t> window_under(platform::skylight::Point point, std::uint32_t target, LazyStack& stack);

// The one wait for a window to be ordered in. Dropping it ends the watch and unsubscribes.
struct Ordered {};
class OrderWatch {
 public:
  explicit OrderWatch(capture::Receiver<Ordered> receiver) : receiver_(std::move(receiver)) {}
  OrderWatch(OrderWatch&& other) noexcept
      : receiver_(std::move(other.receiver_)), live_(std::exchange(other.live_, false)) {}
  OrderWatch& operator=(OrderWatch&&) = delete;
  OrderWatch(const OrderWatch&) = delete;
  OrderWatch& operator=(const OrderWatch&) = delete;
  ~OrderWatch();

  // Received; TimedOut; Closed when the watch was replaced.
  std::expected<Ordered, capture::RecvError> receive_until(platform::clock::Instant deadline) {
    return receiver_.receive_until(deadline);
  }

 private:
  capture::Receiver<Ordered> receiver_;
  bool live_ = true;
};

// The notification connection, 0 until the window-order thread has installed its notifications.
extern std::atomic<std::int32_t> ORDER_CONNECTION;

// Subscribes to the order-in of one window, replacing any earlier watch; none when notifications are
// not installed or the subscription fails.
std::optional<OrderWatch> watch_order(std::uint32_t window);

// Starts the window-order thread ("morvi-macos-window-order") and returns its readiness: true only
// when the notifications are installed. The thread then serves them for the life of the process.
bool install_order_watch();

// The warning start-up prints when install_order_watch() reports false.
inline constexpr std::string_view ORDER_WATCH_UNAVAILABLE =
    "SkyLight window-order notifications are unavailable; a real-pointer press refuses when the window is not in "
    "front at once";

namespace testing {
// Rebuilds the table from the platform as it is now (tests only; no operation may be running).
void reload_symbols();
// Calls the notification procedure as the window server would.
void notify(std::uint32_t type, const void* data, std::uint32_t length);
}  // namespace testing

}  // namespace macos::skylight
