// Input events in the shape the server uses them: an event record with its type, location, flags
// and integer fields; creation of mouse, keyboard and scroll events; the real pointer; posting into
// the global (HID) event stream; and listen-only taps on the login session's event stream, whose
// callbacks arrive through a run-loop source on the loop the source is added to.
//
// Fault names (platform/faults.h):
//   "event_create"        a fail fault makes every creation below give nullptr;
//   "event_create_mouse", "event_create_keyboard", "event_create_scroll", "event_create_null":
//                         the same for one kind of creation;
//   "event_tap_create"    a fail fault refuses a tap; "event_tap_source": source() gives nullptr;
//   "event_tap_timeout"   at the next delivery the system disables every enabled tap and each one's
//                         callback gets type TAP_DISABLED_BY_TIMEOUT instead of the event;
//   "warp_pointer"        a fail fault makes warp_pointer answer its status without moving;
//   "displays"            as in platform/window_server.h, for displays_with_point;
//   "window_under_pointer" a fail fault leaves fields 91 and 92 of the person's mouse events 0, as
//                         when the window server names no window there.
#pragma once

#include <sys/types.h>

#include <cstddef>
#include <cstdint>
#include <expected>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "platform/clock.h"
#include "platform/run_loop.h"
#include "platform/types.h"

namespace platform::events {

// Event types, in the platform's numbering.
using EventType = std::uint32_t;
namespace type {
inline constexpr EventType NULL_EVENT = 0;
inline constexpr EventType LEFT_MOUSE_DOWN = 1;
inline constexpr EventType LEFT_MOUSE_UP = 2;
inline constexpr EventType RIGHT_MOUSE_DOWN = 3;
inline constexpr EventType RIGHT_MOUSE_UP = 4;
inline constexpr EventType MOUSE_MOVED = 5;
inline constexpr EventType LEFT_MOUSE_DRAGGED = 6;
inline constexpr EventType RIGHT_MOUSE_DRAGGED = 7;
inline constexpr EventType KEY_DOWN = 10;
inline constexpr EventType KEY_UP = 11;
inline constexpr EventType FLAGS_CHANGED = 12;
inline constexpr EventType SCROLL_WHEEL = 22;
inline constexpr EventType OTHER_MOUSE_DOWN = 25;
inline constexpr EventType OTHER_MOUSE_UP = 26;
inline constexpr EventType OTHER_MOUSE_DRAGGED = 27;
// Delivered to a tap's callback (with an empty event) when the system switched the tap off.
inline constexpr EventType TAP_DISABLED_BY_TIMEOUT = 0xFFFFFFFE;
inline constexpr EventType TAP_DISABLED_BY_USER_INPUT = 0xFFFFFFFF;
}  // namespace type

// The bit of a tap mask that selects `t` (types above 63 select nothing).
constexpr std::uint64_t mask_bit(EventType t) { return t < 64 ? std::uint64_t{1} << t : 0; }

// Integer fields, in the platform's numbering.
using Field = std::uint32_t;
namespace field {
inline constexpr Field MOUSE_CLICK_STATE = 1;
inline constexpr Field MOUSE_DELTA_X = 4;
inline constexpr Field MOUSE_DELTA_Y = 5;
inline constexpr Field KEYBOARD_AUTOREPEAT = 8;
inline constexpr Field KEYBOARD_KEYCODE = 9;
inline constexpr Field SCROLL_DELTA_AXIS_1 = 11;
inline constexpr Field SCROLL_DELTA_AXIS_2 = 12;
inline constexpr Field SCROLL_DELTA_AXIS_3 = 13;
inline constexpr Field TARGET_UNIX_PROCESS_ID = 40;
inline constexpr Field SOURCE_UNIX_PROCESS_ID = 41;
inline constexpr Field SOURCE_USER_DATA = 42;
inline constexpr Field WINDOW_UNDER_POINTER = 91;
inline constexpr Field WINDOW_UNDER_POINTER_THAT_CAN_HANDLE = 92;
// In the window server's own field set (set through platform/skylight.h): the window an event
// posted to a process is meant for.
inline constexpr Field WINDOW_SERVER_WINDOW = 51;
}  // namespace field

// Modifier flags.
namespace flag {
inline constexpr std::uint64_t SHIFT = 0x20000;
inline constexpr std::uint64_t CONTROL = 0x40000;
inline constexpr std::uint64_t OPTION = 0x80000;
inline constexpr std::uint64_t COMMAND = 0x100000;
}  // namespace flag

enum class MouseButton : std::uint32_t { Left = 0, Right = 1, Center = 2 };
enum class ScrollUnit : std::uint32_t { Pixel = 0, Line = 1 };
enum class SourceState : std::int32_t { Private = -1, CombinedSession = 0, HidSystem = 1 };

// The most UTF-16 code units an event's Unicode string keeps; longer strings are cut.
inline constexpr std::size_t MAX_UNICODE_LENGTH = 20;

// A point in global points (origin top left of the main display, y down).
struct Point {
  double x = 0;
  double y = 0;
  friend bool operator==(const Point&, const Point&) = default;
};

// The authentication message a process-addressed event carries (platform/skylight.h makes it):
// the event record it was made for and the pid it authenticates.
struct AuthenticationMessage {
  std::uintptr_t record = 0;
  pid_t pid = 0;
  std::int32_t version = 0;
  friend bool operator==(const AuthenticationMessage&, const AuthenticationMessage&) = default;
};

// An event source: which state table events made from it belong to. Field 42 is set on the event.
struct EventSource {
  SourceState state = SourceState::HidSystem;
};

struct Event {
  EventType type = type::NULL_EVENT;
  Point location;  // global
  std::uint64_t flags = 0;
  MouseButton button = MouseButton::Left;
  std::optional<SourceState> source_state;  // none: made without a source
  std::map<Field, std::int64_t> fields;               // absent fields read 0
  std::map<Field, std::int64_t> window_server_fields;  // set by the window-server calls
  std::optional<Point> window_location;               // window-local, set by the window-server calls
  std::u16string unicode;                             // at most MAX_UNICODE_LENGTH units
  std::optional<AuthenticationMessage> authentication;
  friend bool operator==(const Event&, const Event&) = default;
};
using EventRef = std::shared_ptr<Event>;

// ---- creation (each gives nullptr under its fault) ----

// The null event: type 0 at the real pointer's current location.
EventRef create(const EventSource* source);
// A mouse event of `t` at the global point with the button; click state 1 for downs and ups.
EventRef create_mouse(const EventSource* source, EventType t, Point location, MouseButton button);
// A key down (or up) with the key code; location is the real pointer's.
EventRef create_keyboard(const EventSource* source, std::uint16_t key_code, bool down);
// A scroll wheel event; `wheels` (1 to 3) of the deltas count, the rest stay 0. nullptr for a
// wheel count outside 1 to 3.
EventRef create_scroll(const EventSource* source, ScrollUnit unit, std::uint32_t wheels, std::int32_t wheel1,
                       std::int32_t wheel2 = 0, std::int32_t wheel3 = 0);

std::int64_t integer_field(const Event& event, Field f);
void set_integer_field(Event& event, Field f, std::int64_t value);
// Keeps the first MAX_UNICODE_LENGTH code units.
void set_unicode_string(Event& event, std::u16string_view text);

// ---- the real pointer and displays ----

// Where the real pointer is (what the null event's location reads).
Point pointer_location();
// Moves the real pointer without making an event; 0 or the platform's error number.
int warp_pointer(Point to);
bool cursor_visible();
// Online displays that contain the point, at most `max`; the platform's error number on failure.
std::expected<std::vector<DisplayId>, int> displays_with_point(Point p, std::uint32_t max);

// ---- posting ----

// Posts into the global event stream at the HID level, as input from hardware would arrive: field
// 41 becomes this process's pid, the enabled session taps whose mask has the type see it, a mouse
// event moves the real pointer and goes to the topmost window under it (a press on a background
// application's window brings that application forward), a key goes to the front application's key
// window.
void post(const Event& event);

// ---- session taps ----

// The callback gets the event's type (or a TAP_DISABLED_* type) and the event.
using TapCallback = std::function<void(EventType, const Event&)>;

class Tap {
 public:
  virtual ~Tap() = default;
  // Taps start disabled here; enabling lets events through to the callback.
  virtual void enable(bool on) = 0;
  virtual bool enabled() const = 0;
  // A run-loop source that delivers the tap's callbacks, in order, on the loop it is added to;
  // nullptr when the platform cannot make one.
  virtual std::shared_ptr<Source> source() = 0;
};

// Creates a listen-only tap at the head of the login session's event stream, seeing the event types
// whose bit is set in `mask`. nullptr when the platform refuses it, which happens at least without
// listen-only event access (platform/permissions.h).
std::shared_ptr<Tap> create_listen_only_session_tap(std::uint64_t mask, TapCallback callback);

}  // namespace platform::events

// Controls of the simulated desktop for tests.
namespace platform::sim::events {

// Posts on the HID route as another process (`source_pid`, 0 for the person's hardware) would.
void post_from(pid_t source_pid, const platform::events::Event& event);

// The system switches every enabled tap off and tells each one's callback with `reason`.
void disable_taps(platform::events::EventType reason = platform::events::type::TAP_DISABLED_BY_TIMEOUT);

// Waits until every tap with a valid source has run the callbacks of the events queued for it so
// far; false when one did not within 2 s of the platform clock. With a manual clock installed that
// bound passes only as the clock is advanced, so a caller on it must keep the tap's loop running.
bool flush_taps();

void set_cursor_visible(bool visible);
// Hides the cursor for a while on the platform clock (as a moving pointer that the system hides
// for a moment); it shows again once that much time has passed.
void hide_cursor_for(clock::Duration duration);

// Callbacks the session taps of this process ran since the process started (all taps).
std::uint64_t tap_callbacks();

}  // namespace platform::sim::events
