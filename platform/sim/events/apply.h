// What a simulated application does with input that reached it. Every function runs under the
// world's lock (inside world::change).
#pragma once

#include <sys/types.h>

#include <string_view>

#include "platform/events.h"
#include "platform/types.h"
#include "platform/world.h"

namespace platform::sim::events {

// The topmost window on screen that takes clicks at the global point (transparent windows let
// them through, as do this process's own overlay windows); nullptr for none. With `normal_only`,
// windows of layer 0 only.
const world::Window* window_at(const world::World& w, double x, double y, bool normal_only = false);

// A press that came through the global stream on `window` at the global point: a background
// regular application comes to the front, the window becomes its main one and is raised, and
// the element under the point takes the focus (text, its caret at the point in a text area) or
// waits for the release to be pressed.
void hid_press(world::World& w, WindowNumber window, double x, double y, std::int64_t click_state);
// The left release on the global stream: a release with the press's click state on the element
// that was pressed presses it as "AXPress" does.
void hid_release(world::World& w, WindowNumber window, double x, double y, std::int64_t click_state);

// The grab a press on the global stream at the global point starts in `window`: the element
// pressed there, and in a text area the caret the press put down.
world::Grab hid_grab(const world::World& w, WindowNumber window, int button, double x, double y);
// A drag on the global stream with the grab's button: in a text area the selection runs from the
// press's caret to the caret at the point; elsewhere nothing changes.
void hid_drag(world::World& w, const world::Grab& grab, double x, double y);
// A press delivered to `pid` alone on its `window` at the global point: the element of that
// window under the point takes the focus or waits for the release; nothing is raised or activated.
// A point outside the window (the primer pair) hits nothing.
void pid_press(world::World& w, pid_t pid, WindowNumber window, double x, double y, std::int64_t click_state);
// A press delivered to `pid` on its `window` after a focus record named that window (the primer
// pair's down, normally): the window becomes the application's key window, the application stays
// where it is.
void take_key(world::World& w, pid_t pid, WindowNumber window);
void pid_release(world::World& w, pid_t pid, WindowNumber window, double x, double y, std::int64_t click_state);

// A scroll wheel event at the element under its point (the global stream's topmost, or that of
// the process's window): one line moves the nearest scroll area's content 10 points.
void hid_scroll(world::World& w, const platform::events::Event& e);
void pid_scroll(world::World& w, pid_t pid, WindowNumber window, double x, double y, const platform::events::Event& e);

// The key window of the application (0 for none): its focused window's number.
WindowNumber key_window(const world::World& w, pid_t pid);

// Text typed into the application's key window: it replaces the selection of the focused element
// when that element takes typing and lies in the key window.
void type_into(world::World& w, pid_t pid, std::u16string_view text);

// A key event delivered to the process (`global`: from the global stream, to the front
// application), applied to the focused text element of its key window as the US layout types it:
// characters (or the event's Unicode string) at the caret, Return and Tab (a new line and a tab in
// a text area; submit and the next field in a field), Delete and forward delete, Command-A
// selecting all, Command-V pasting the pasteboard's plain text (after the application's paste
// delay); Page Up and Page Down move the focused scroll area's content a page. Key ups and
// other shortcuts change nothing. On the process route, a field that
// another process draws for the application (a service's sheet) takes only the keys delivered to
// that process.
void key_into(world::World& w, pid_t pid, const platform::events::Event& e, bool global);

// The application's reaction to a key down or mouse down it got (its on_input behaviour).
void react_to_input(world::World& w, pid_t pid);

}  // namespace platform::sim::events
