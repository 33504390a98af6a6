// Text fields' value and selection.
#include "text_edit.h"

#include <algorithm>

#include "state.h"

namespace platform::ax_tree {

namespace {
// Kept out of the attribute names an application answers.
constexpr std::string_view SELECTION = "(selection)";
}  // namespace

std::optional<std::u16string> text_value(const Element& e) {
  const auto* v = stored(e, "AXValue");
  return v ? ax::string_characters(*v) : std::nullopt;
}

bool editable_text(const Element& e) {
  return text_value(e) && std::find(e.settable.begin(), e.settable.end(), "AXValue") != e.settable.end();
}

ax::Range selection(const Element& e) {
  const auto n = static_cast<std::int64_t>(text_value(e).value_or(std::u16string()).size());
  ax::Range r{n, 0};
  if (const auto* v = stored(e, SELECTION))
    if (auto got = ax::value_range(*v)) r = *got;
  r.location = std::clamp<std::int64_t>(r.location, 0, n);
  r.length = std::clamp<std::int64_t>(r.length, 0, n - r.location);
  return r;
}

ax::Status replace_selection(Element& e, std::u16string_view insert) {
  auto text = text_value(e);
  if (!text) return ax::ILLEGAL_ARGUMENT;
  const auto sel = selection(e);
  text->replace(static_cast<std::size_t>(sel.location), static_cast<std::size_t>(sel.length), insert);
  e.attributes["AXValue"] = ax::string(std::move(*text));
  e.attributes[std::string(SELECTION)] = ax::value(ax::Range{sel.location + static_cast<std::int64_t>(insert.size()), 0});
  return ax::SUCCESS;
}

ax::Status set_selection(Element& e, ax::Range r) {
  const auto text = text_value(e);
  if (!text) return ax::ILLEGAL_ARGUMENT;
  const auto n = static_cast<std::int64_t>(text->size());
  if (r.location < 0 || r.length < 0 || r.location > n || r.length > n - r.location) return ax::ILLEGAL_ARGUMENT;
  e.attributes[std::string(SELECTION)] = ax::value(r);
  return ax::SUCCESS;
}

}  // namespace platform::ax_tree
