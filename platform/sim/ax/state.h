// Reading and changing the accessibility trees held in the world. Every function here runs with
// the world's lock held (inside world::read or world::change).
#pragma once

#include <optional>
#include <string>
#include <vector>

#include "platform/ax_tree.h"
#include "platform/world.h"

namespace platform::ax_tree {

// The application's tree; nullptr when the pid has none (or its process has ended).
const App* app_of(const world::World& w, pid_t pid);
// The tree to change, copied first when a snapshot still shares it; nullptr when none.
App* mutable_app(world::World& w, pid_t pid);

// The element when it still exists: its application runs, and the window it is drawn in, if
// any, is still in the window list.
const Element* live_element(const world::World& w, const App& app, pid_t pid, Token token);

// The window the element is drawn in (its own or its nearest ancestor's), 0 for none.
WindowNumber drawn_in(const App& app, Token token);
// The element's frame in global points.
std::optional<Rect> global_frame(const world::World& w, const App& app, Token token);
std::optional<Rect> global_frame(const world::World& w, const App& app, const Element& e);  // one found already
// The top-level window element holding the element (itself for a window), 0 for none.
Token top_window(const App& app, Token token);

// The application's windows ("AXWindows"), front to back as the window list orders them.
std::vector<Token> windows(const world::World& w, const App& app);
// The main window: the one chosen, else the frontmost on-screen window; 0 for none.
Token main_window(const world::World& w, const App& app, pid_t pid);
// The focused (key) window: the main window, or the sheet shown on it (the innermost, for a sheet
// on a sheet), since a sheet takes the keyboard while it is up; 0 for none.
Token focused_window(const world::World& w, const App& app, pid_t pid);
// Makes the top-level window its application's main and key window: the keyboard focus goes back to
// the element the window last held it on, and the one the previous window held is kept for it.
void make_key(const world::World& w, App& app, pid_t pid, Token window);
// Whether enablement hides the application's children now.
bool hidden(const App& app);

const ax::Ref* stored(const Element& e, std::string_view name);
std::string text_of(const Element& e, std::string_view name);  // "" when absent or not a string
// Whether text_of(e, name) == ascii, without building the text.
bool text_is(const Element& e, std::string_view name, std::string_view ascii);
// "AXTitle" of a window's element without a title of its own: the window's title.
std::optional<std::string> window_title(const world::World& w, const Element& e);

// A new token for the application.
Token take_token(App& app);
// Removes an element and everything under it (and an open menu's window).
void remove_subtree(world::World& w, App& app, Token token);
// Closes the pop-up menus opened from elements drawn in a window that has just closed.
void window_closed(world::World& w, WindowNumber window);
// Copies the subtree of `from` under `parent`, with new tokens; returns the new root.
Token copy_subtree(App& app, Token from, Token parent);

}  // namespace platform::ax_tree
