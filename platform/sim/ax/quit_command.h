// An application's Quit command: the menu item with the key equivalent Command-Q, and what the
// application does when it is pressed (world::Process::on_quit).
#pragma once

#include "platform/ax_tree.h"
#include "platform/world.h"

namespace platform::ax_tree {

// How long an application that quits takes to end once its Quit command is pressed.
inline constexpr auto QUIT_DELAY = std::chrono::milliseconds(50);

// Whether the item's key equivalent is "q" or "Q" with no modifier besides Command.
bool is_quit_command(const Element& item);

// The application's answer to its pressed Quit command: it ends QUIT_DELAY later, or puts a save
// sheet on its front window and stays, or does nothing. Changes `app` (runs inside
// world::change): elements of `app` held by reference are no longer valid afterwards.
void quit_pressed(world::World& w, App& app, pid_t pid);

}  // namespace platform::ax_tree
