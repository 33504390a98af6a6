// Editing the text of a text element as a text field does: the value, and a selection kept in
// UTF-16 units (as the platform counts them) within it. Every function runs with the world's lock
// held, on a tree from mutable_app (or app_of for the readers).
#pragma once

#include <optional>
#include <string>
#include <string_view>

#include "platform/ax.h"
#include "platform/ax_tree.h"

namespace platform::ax_tree {

// The text of the element ("AXValue" when it is a string), nullopt for a non-text element.
std::optional<std::u16string> text_value(const Element& e);
// A text element whose value can be written.
bool editable_text(const Element& e);
// The selection: the one set last, kept within the text; the caret at the end before any.
ax::Range selection(const Element& e);

// Replaces the selection with `text`; the caret lands after the inserted text.
// ILLEGAL_ARGUMENT for an element without a text value.
ax::Status replace_selection(Element& e, std::u16string_view text);
// Selects [location, location + length). ILLEGAL_ARGUMENT for a non-text element or a range
// outside the text.
ax::Status set_selection(Element& e, ax::Range range);

}  // namespace platform::ax_tree
