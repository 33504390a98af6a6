// The pure rules that turn one accessibility element into one node and judge a node during a
// search: its short role, whether its value may be read or its settability asked, whether it
// matches a query, and whether a listing surely shows it. No platform call, no state.
#pragma once

#include <optional>
#include <string>
#include <string_view>

#include "model/tree.h"

namespace macos::ax {

// The short role of an accessibility role ("AXButton" → "button"); "unknown" for an absent or
// unlisted role. Roles compare byte for byte over their whole length.
std::string_view normalized_role(std::optional<std::string_view> role);

// False for an absent role and for secure text, whether the role or the subrole says so: the text
// of a password field never enters a node.
bool may_read_value(std::optional<std::string_view> role, std::optional<std::string_view> subrole);

// Whether the walker asks if the element's value can be set.
bool may_set_value(std::optional<std::string_view> role);

// The full Unicode lower-case mapping of UTF-8 text (not only ASCII); invalid bytes become U+FFFD.
std::string lower_case(std::string_view text);

// Whether the node's label or value, lower-cased, contains `lowered_query` (already lower-cased by
// the caller). An empty query matches every node that has a label or a value.
bool matches_text(const model::Node& node, std::string_view lowered_query);

// Whether a listing surely shows the node: empty, unfocused cells, scroll areas and groups are
// the only nodes it may leave out.
bool surely_listed(const model::Node& node);

}  // namespace macos::ax
