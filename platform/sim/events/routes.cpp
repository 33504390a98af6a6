// The routes of posted input: the global (HID) stream and delivery to one process. Both hand the
// event to the session taps first, keep the held buttons and keys, log the delivery for the
// control socket and then let the receiving application react.
#include <algorithm>
#include <optional>

#include "../ax/objects.h"
#include "apply.h"
#include "log.h"
#include "platform/process.h"
#include "platform/world.h"
#include "routes.h"
#include "taps.h"

namespace platform::sim::events {
namespace {

namespace pe = platform::events;
namespace type = platform::events::type;
using pe::Event;

bool is_mouse(pe::EventType t) { return (t >= type::LEFT_MOUSE_DOWN && t <= type::RIGHT_MOUSE_DRAGGED) || (t >= type::OTHER_MOUSE_DOWN && t <= type::OTHER_MOUSE_DRAGGED); }
bool is_mouse_down(pe::EventType t) { return t == type::LEFT_MOUSE_DOWN || t == type::RIGHT_MOUSE_DOWN || t == type::OTHER_MOUSE_DOWN; }
bool is_mouse_up(pe::EventType t) { return t == type::LEFT_MOUSE_UP || t == type::RIGHT_MOUSE_UP || t == type::OTHER_MOUSE_UP; }
bool is_dragged(pe::EventType t) {
  return t == type::LEFT_MOUSE_DRAGGED || t == type::RIGHT_MOUSE_DRAGGED || t == type::OTHER_MOUSE_DRAGGED;
}
bool is_key(pe::EventType t) { return t == type::KEY_DOWN || t == type::KEY_UP || t == type::FLAGS_CHANGED; }
bool moves_pointer(pe::EventType t) { return is_mouse(t); }

// The button an event presses or lifts: 0 left, 1 right, 2 middle (others as their number).
int button_of(const Event& e) {
  switch (e.type) {
    case type::LEFT_MOUSE_DOWN:
    case type::LEFT_MOUSE_UP:
    case type::LEFT_MOUSE_DRAGGED:
      return 0;
    case type::RIGHT_MOUSE_DOWN:
    case type::RIGHT_MOUSE_UP:
    case type::RIGHT_MOUSE_DRAGGED:
      return 1;
    default:
      return static_cast<int>(e.button);
  }
}

// The flag a modifier key's flags-changed event turns on while the key is down; 0: not a modifier.
std::uint64_t modifier_flag(std::int64_t key_code) {
  switch (key_code) {
    case 54:
    case 55:
      return pe::flag::COMMAND;
    case 56:
    case 60:
      return pe::flag::SHIFT;
    case 58:
    case 61:
      return pe::flag::OPTION;
    case 59:
    case 62:
      return pe::flag::CONTROL;
    case 57:
      return 0x10000;  // caps lock
    case 63:
      return 0x800000;  // function
    default:
      return 0;
  }
}

template <typename T>
void add_once(std::vector<T>& list, T v) {
  if (std::find(list.begin(), list.end(), v) == list.end()) list.push_back(v);
}
template <typename T>
void remove(std::vector<T>& list, T v) {
  std::erase(list, v);
}

void track_held(world::Held& held, const Event& e) {
  const auto key_code = static_cast<int>(pe::integer_field(e, pe::field::KEYBOARD_KEYCODE));
  switch (e.type) {
    case type::LEFT_MOUSE_DOWN:
    case type::RIGHT_MOUSE_DOWN:
    case type::OTHER_MOUSE_DOWN:
      add_once(held.buttons, button_of(e));
      break;
    case type::LEFT_MOUSE_UP:
    case type::RIGHT_MOUSE_UP:
    case type::OTHER_MOUSE_UP:
      remove(held.buttons, button_of(e));
      break;
    case type::KEY_DOWN:
      add_once(held.keys, key_code);
      break;
    case type::KEY_UP:
      remove(held.keys, key_code);
      break;
    case type::FLAGS_CHANGED:
      if (const auto f = modifier_flag(key_code); f != 0 && (e.flags & f) != 0) {
        add_once(held.keys, key_code);
      } else {
        remove(held.keys, key_code);
      }
      break;
    default:
      break;
  }
}

event_log::Record record(event_log::Route route, pid_t pid, WindowNumber window, const Event& e) {
  event_log::Record r;
  r.route = route;
  r.pid = pid;
  r.window = window;
  r.type = static_cast<int>(e.type);
  r.point = std::pair{e.location.x, e.location.y};
  r.flags = e.flags;
  if (is_key(e.type)) r.key_code = static_cast<int>(pe::integer_field(e, pe::field::KEYBOARD_KEYCODE));
  if (is_mouse(e.type)) r.click_state = static_cast<int>(pe::integer_field(e, pe::field::MOUSE_CLICK_STATE));
  if (!e.unicode.empty()) r.text = platform::ax::detail::utf8(e.unicode);
  return r;
}

Event stamped(const Event& event, pid_t source_pid) {
  Event e = event;
  e.fields[pe::field::SOURCE_UNIX_PROCESS_ID] = source_pid;
  return e;
}

}  // namespace

void post_from(pid_t source_pid, const Event& event) {
  const Event e = stamped(event, source_pid);
  feed_taps(e);
  world::change([&](world::World& w) {
    track_held(w.held, e);
    if (moves_pointer(e.type)) w.pointer = {e.location.x, e.location.y};
    if (is_mouse(e.type) || e.type == type::SCROLL_WHEEL) {
      const auto* win = window_at(w, e.location.x, e.location.y);
      WindowNumber number = win ? win->number : 0;
      pid_t owner = win ? win->owner : 0;
      // Drags and the release go to the window the button went down in.
      const auto grab = w.grab;
      const bool grabbed = grab && (is_dragged(e.type) || is_mouse_up(e.type)) && grab->button == button_of(e);
      if (grabbed) {
        number = grab->window;
        owner = grab->pid;
      }
      event_log::append(record(event_log::Route::Hid, owner, number, e));
      const auto click_state = pe::integer_field(e, pe::field::MOUSE_CLICK_STATE);
      if (win && is_mouse_down(e.type)) {
        if (e.type == type::LEFT_MOUSE_DOWN) hid_press(w, number, e.location.x, e.location.y, click_state);
        w.grab = hid_grab(w, number, button_of(e), e.location.x, e.location.y);
        react_to_input(w, owner);
      }
      if (grabbed && is_dragged(e.type)) hid_drag(w, *grab, e.location.x, e.location.y);
      if (e.type == type::LEFT_MOUSE_UP) hid_release(w, number, e.location.x, e.location.y, click_state);
      if (grabbed && is_mouse_up(e.type)) w.grab.reset();
      if (e.type == type::SCROLL_WHEEL && win) hid_scroll(w, e);
      return;
    }
    if (is_key(e.type)) {
      const pid_t front = w.front;
      event_log::append(record(event_log::Route::Hid, front, key_window(w, front), e));
      key_into(w, front, e, true);
      if (e.type == type::KEY_DOWN && front != 0) react_to_input(w, front);
      return;
    }
    event_log::append(record(event_log::Route::Hid, 0, 0, e));
  });
}

void deliver_to_pid(pid_t pid, const Event& event, pid_t source_pid) {
  const Event e = stamped(event, source_pid);
  const bool running = world::read([&](const world::World& w) {
    const auto* p = world::find_process(w, pid);
    return p && !p->terminated;
  });
  if (!running) {
    // Posting to a gone process does nothing, but a release still counts: what was pressed in the
    // process while it ran is not held once the poster lets go.
    world::change([&](world::World& w) { track_held(w.held, e); });
    return;
  }
  feed_taps(e);
  world::change([&](world::World& w) {
    track_held(w.held, e);
    if (is_mouse(e.type) || e.type == type::SCROLL_WHEEL) {
      auto number = static_cast<WindowNumber>(e.window_server_fields.contains(pe::field::WINDOW_SERVER_WINDOW)
                                                  ? e.window_server_fields.at(pe::field::WINDOW_SERVER_WINDOW)
                                                  : pe::integer_field(e, pe::field::WINDOW_UNDER_POINTER));
      const auto* win = world::find_window(w, number);
      // The window-local location places the event in the window, wherever it is on screen.
      pe::Point at = e.location;
      if (win && e.window_location) at = {win->bounds.x + e.window_location->x, win->bounds.y + e.window_location->y};
      event_log::append(record(event_log::Route::Pid, pid, number, e));
      const auto click_state = pe::integer_field(e, pe::field::MOUSE_CLICK_STATE);
      if (is_mouse_down(e.type) && win && win->owner == pid) {
        if (e.type == type::LEFT_MOUSE_DOWN) {
          take_key(w, pid, number);
          pid_press(w, pid, number, at.x, at.y, click_state);
        }
        react_to_input(w, pid);
      }
      if (e.type == type::LEFT_MOUSE_UP) pid_release(w, pid, number, at.x, at.y, click_state);
      if (e.type == type::SCROLL_WHEEL) pid_scroll(w, pid, number, at.x, at.y, e);
      return;
    }
    event_log::append(record(event_log::Route::Pid, pid, key_window(w, pid), e));
    key_into(w, pid, e, false);
    if (e.type == type::KEY_DOWN) react_to_input(w, pid);
  });
}

void deliver_to_pid(pid_t pid, const Event& event) { deliver_to_pid(pid, event, process::self()); }

}  // namespace platform::sim::events

namespace platform::events {

void post(const Event& event) { sim::events::post_from(process::self(), event); }

}  // namespace platform::events
