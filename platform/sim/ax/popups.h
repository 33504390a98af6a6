// Pop-up buttons beyond pressing: closing their open menus with Escape, and the type-select of a
// Gecko application's pop-up button, which opens no menu while its application is in the
// background and moves its selection with the keys it gets instead. Every function runs with the
// world's lock held.
#pragma once

#include <sys/types.h>

#include <string>
#include <string_view>

#include "platform/ax_tree.h"
#include "platform/world.h"

namespace platform::ax_tree {

// A Gecko application: the folder of its executable holds a regular file "XUL".
bool gecko(const world::World& w, pid_t pid);

// Escape closes every menu the application's pop-up buttons (and context menus) have open; false
// when none was open.
bool escape_menus(world::World& w, pid_t pid);

// A key down for a Gecko application whose key window's focused element is a pop-up button: Home,
// End and typed characters (`text`, or empty for a key without one) move its selection as
// type-select does, setting its value and selecting the item in its hidden menu. False when the
// key is not one for such a button (the caller handles it as usual).
bool type_select(world::World& w, pid_t pid, int key_code, std::u16string_view text);

// The full Unicode lower case of UTF-8 text, as code points.
std::u32string lower_code_points(std::string_view utf8);

}  // namespace platform::ax_tree
