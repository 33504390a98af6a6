// Lists of elements as a bounded read receives them: the children of one node, capped,
// de-duplicated and flagged when partial, and the result of finding the accessibility window that
// carries a window-server number.
#pragma once

#include <optional>
#include <string_view>
#include <vector>

#include "error.h"
#include "macos/ax/ax.h"
#include "model/target.h"

namespace macos::ax {

// The elements of one attribute in the application's order, and whether more entries existed than
// the count limit let in.
struct Listed {
  std::vector<Element> elements;
  bool truncated = false;
};

// The children of one node as the walker receives them.
struct Listing {
  std::vector<Element> elements;  // the application's order, no element twice
  bool failed = false;            // "AXChildren" answered FAILURE: children may be missing
  bool visible_only = false;      // only the visible part was listed
  bool truncated = false;         // more entries existed than the count limit let in
};

// The accessibility window of a window number.
struct Located {
  std::vector<Element> popups;  // the application's menus, sheets and dialogs, when the window has the focus
  Element window;               // the top-level accessibility window
  model::Target target;         // the requested process with the located window's number and bounds
};

// The elements of an answer a batch already fetched: empty for no value, absent (unavailable) for
// FAILURE.
Result<std::optional<std::vector<Element>>> listed(const Answer& answer, std::string_view name);

}  // namespace macos::ax
