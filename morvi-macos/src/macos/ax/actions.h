// The accessibility versions of batch actions on an element of the last observation: they reach a
// window in the background without the pointer or the keyboard. Those that the input side can do
// otherwise answer whether they were done, so that it falls back to synthetic input when not.
#pragma once

#include <functional>
#include <optional>
#include <string_view>

#include <nlohmann/json.hpp>

#include "actions/schema.h"
#include "error.h"
#include "macos/ax/live.h"

namespace macos::ax_actions {

// NotDone: nothing happened through accessibility; the caller delivers synthetic input instead.
enum class Outcome : bool { NotDone, Done };

// Asked right before each write or action, after the reads that lead to it (which a slow
// application may take long to answer): its error ends the call with nothing written.
using Check = std::function<Result<void>()>;

// Writes the text over the selection (or at the caret) through "AXSelectedText".
Result<Outcome> insert_text(const ax::Live& element, std::string_view text, const Check& check = {});
// Selects the first exact match of `text` (with `prefix` before and `suffix` after it when given),
// or puts the caret before or after it.
Result<void> select_text(const ax::Live& element, std::string_view text, std::optional<std::string_view> prefix,
                         std::optional<std::string_view> suffix, std::optional<actions::Cursor> cursor,
                         const Check& check = {});
// Performs an action the element lists, by its exact name.
Result<void> perform_action(const ax::Live& element, std::string_view action, const Check& check = {});
// The action a click of that button stands for, when the element's role has one and lists it.
Result<Outcome> click(const ax::Live& element, actions::Button button, const Check& check = {});
// Whole pages on the nearest scrollable ancestor, after scrolling the element itself into view
// when it can; `check` runs before that and before each page.
Result<Outcome> scroll(const ax::Live& element, actions::Direction direction, double pages, const Check& check);
// Writes "AXValue" converted to the kind of value the element holds now.
Result<void> set_value(const ax::Live& element, const nlohmann::json& value, const Check& check = {});

}  // namespace macos::ax_actions
