// Scrolling as applications do it: the content under a scrolling element moves, so the rows and
// links that show in its frame change. Runs with the world's lock held.
#pragma once

#include <string_view>

#include "platform/ax_tree.h"

namespace platform::ax_tree {

// "AXScrollUpByPage" ... "AXScrollRightByPage": one page (the height or width of the scroll area
// that is the element or holds it) of that area's content, no further than the content reaches.
// false for another action name.
bool scroll_page(App& app, Token token, std::string_view action);
// A scroll wheel over the element: the content of the nearest scroll area holding it (or being it)
// moves by (dx, dy) points, no further than the content reaches either way. false when no scroll
// area holds the element.
bool scroll_by(App& app, Token token, double dx, double dy);
// Moves the content of the nearest scroll area holding the element just enough to show it
// (its top-left corner first when it is larger than the area).
void scroll_to_visible(App& app, Token token);

}  // namespace platform::ax_tree
