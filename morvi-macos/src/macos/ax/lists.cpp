// Element lists of a bounded read: counted first, then only the entries the limit lets in, so a
// node with tens of thousands of children costs two messages.
#include <algorithm>
#include <array>

#include <fmt/format.h>

#include "macos/ax/shared.h"
#include "macos/ax/walk.h"

namespace macos::ax {

namespace pax = platform::ax;

namespace {

constexpr std::string_view SHEETS = "AXSheets";
constexpr std::string_view VISIBLE_CHILDREN = "AXVisibleChildren";
constexpr std::string_view ROWS = "AXRows";
constexpr std::size_t BOUNDED = 20;
constexpr std::size_t WIDE_LIST = 101;  // from this many children on, visible children stand in

std::unexpected<error::Error> failed(std::string_view what, std::string_view name) {
  return fail(error::Code::AccessibilityFailed, fmt::format("{}: {}", what, name));
}

// Appends the elements not yet gathered, keeping first occurrences in place.
void gather(std::vector<Element>& out, ElementSet& seen, std::vector<Element> more) {
  for (auto& e : more)
    if (seen.insert(e).second) out.push_back(std::move(e));
}

}  // namespace

Result<std::optional<std::vector<Element>>> listed(const Answer& answer, std::string_view name) {
  using Out = std::optional<std::vector<Element>>;
  if (std::holds_alternative<Answer::Null>(answer.kind)) return Out(std::vector<Element>{});
  if (const auto* e = std::get_if<Answer::Error>(&answer.kind)) {
    if (e->status == pax::NO_VALUE || e->status == pax::ATTRIBUTE_UNSUPPORTED) return Out(std::vector<Element>{});
    if (e->status == pax::FAILURE) return Out();
    if (auto r = ax_result(e->status, name); !r) return std::unexpected(std::move(r.error()));
    return Out(std::vector<Element>{});
  }
  const Ref& array = std::get<Answer::Value>(answer.kind).object;
  const std::int64_t count = pax::array_count(array);
  if (count < 0) return failed("AX attribute is not an array", name);
  std::vector<Element> out;
  out.reserve(static_cast<std::size_t>(count));
  for (std::int64_t i = 0; i < count; ++i) {
    Ref entry = pax::array_at(array, i);
    if (pax::type_of(entry) == pax::TypeId::None) return failed("AX returned a null array entry", name);
    auto element = Element::checked(std::move(entry));
    if (!element) return std::unexpected(std::move(element.error()));
    out.push_back(std::move(*element));
  }
  return Out(std::move(out));
}

Result<std::optional<Listed>> Walk::listing(const Element& element, std::string_view name, std::size_t limit) {
  using Out = std::optional<Listed>;
  if (auto r = before_message(element); !r) return std::unexpected(std::move(r.error()));
  std::int64_t count = 0;
  Status status = pax::get_attribute_value_count(element.ref(), name, count);
  if (auto r = after_message(); !r) return std::unexpected(std::move(r.error()));
  if (status == pax::NO_VALUE || status == pax::ATTRIBUTE_UNSUPPORTED) return Out(Listed{});
  if (status == pax::FAILURE) return Out();
  if (auto r = ax_result(status, name); !r) return std::unexpected(std::move(r.error()));
  if (count < 0) return failed("AX returned a negative element count", name);

  const auto total = static_cast<std::uint64_t>(count);
  const std::size_t n = static_cast<std::size_t>(std::min<std::uint64_t>(total, limit));
  if (n == 0) return Out(Listed{{}, total > limit});

  if (auto r = before_message(element); !r) return std::unexpected(std::move(r.error()));
  Ref values;
  status = pax::copy_attribute_values(element.ref(), name, 0, static_cast<std::int64_t>(n), values);
  if (auto r = remaining(); !r) return std::unexpected(std::move(r.error()));
  if (status == pax::FAILURE) return Out();
  if (auto r = ax_result(status, name); !r) return std::unexpected(std::move(r.error()));
  const auto type = pax::type_of(values);
  if (type == pax::TypeId::None || type == pax::TypeId::Null) return failed("AX returned a null element array", name);
  const std::int64_t got = pax::array_count(values);
  if (got < 0) return failed("AX attribute is not an array", name);

  Listed out;
  const auto take = std::min<std::size_t>(n, static_cast<std::size_t>(got));
  out.elements.reserve(take);
  for (std::size_t i = 0; i < take; ++i) {
    if (auto r = remaining(); !r) return std::unexpected(std::move(r.error()));
    Ref entry = pax::array_at(values, static_cast<std::int64_t>(i));
    if (pax::type_of(entry) == pax::TypeId::None) return failed("AX returned a null array entry", name);
    auto checked = Element::checked(std::move(entry));
    if (!checked) return std::unexpected(std::move(checked.error()));
    out.elements.push_back(std::move(*checked));
  }
  out.truncated = total > limit || static_cast<std::size_t>(got) > n;
  return Out(std::move(out));
}

Result<Listed> Walk::children(const Element& element, std::string_view name, std::size_t limit) {
  auto got = listing(element, name, limit);
  if (!got) return std::unexpected(std::move(got.error()));
  return got->value_or(Listed{});
}

Result<Listed> Walk::descendants(const Element& element, std::size_t limit, bool with_sheets) {
  if (!with_sheets) return children(element, CHILDREN, limit);
  auto sheets = listing(element, SHEETS, limit);
  if (!sheets) return std::unexpected(std::move(sheets.error()));
  Listed out = sheets->value_or(Listed{});
  const std::size_t room = limit > out.elements.size() ? limit - out.elements.size() : 0;
  auto kids = listing(element, CHILDREN, room);
  if (!kids) return std::unexpected(std::move(kids.error()));
  if (*kids) {
    ElementSet seen(out.elements.begin(), out.elements.end());
    gather(out.elements, seen, std::move((*kids)->elements));
    out.truncated = out.truncated || (*kids)->truncated;
  }
  return out;
}

Result<Listing> Walk::bounded_listing(const Element& element) {
  Listing out;
  ElementSet seen;
  for (const auto name : {SHEETS, CHILDREN, VISIBLE_CHILDREN}) {
    const std::size_t room = BOUNDED > out.elements.size() ? BOUNDED - out.elements.size() : 0;
    auto got = listing(element, name, room);
    if (!got) return std::unexpected(std::move(got.error()));
    if (!*got) {
      if (name == CHILDREN) out.failed = true;
      continue;
    }
    out.truncated = out.truncated || (*got)->truncated;
    gather(out.elements, seen, std::move((*got)->elements));
  }
  return out;
}

Result<Listing> Walk::listing_of(std::span<const Answer> answers, bool prefer_visible) {
  static const Answer none = Answer::null();
  const std::array<std::string_view, 3> names{CHILDREN, SHEETS, VISIBLE_CHILDREN};
  std::array<std::vector<Element>, 3> lists;
  Listing out;
  for (std::size_t i = 0; i < 3; ++i) {
    auto got = listed(i < answers.size() ? answers[i] : none, names[i]);
    if (!got) return std::unexpected(std::move(got.error()));
    if (*got) lists[i] = std::move(**got);
    else if (i == 0) out.failed = true;
  }
  auto& [kids, sheets, visible] = lists;
  out.visible_only = prefer_visible && kids.size() >= WIDE_LIST && !visible.empty() && visible.size() < kids.size();
  ElementSet seen;
  gather(out.elements, seen, std::move(sheets));
  if (out.visible_only) {
    gather(out.elements, seen, std::move(visible));
  } else {
    gather(out.elements, seen, std::move(kids));
    gather(out.elements, seen, std::move(visible));
  }
  return out;
}

Result<Listing> Walk::rows(const Element& element, const Answer& visible_rows, const std::optional<Element>& header) {
  auto visible = listed(visible_rows, VISIBLE_ROWS);
  if (!visible) return std::unexpected(std::move(visible.error()));
  std::vector<Element> rows = visible->value_or(std::vector<Element>{});

  if (auto r = before_message(element); !r) return std::unexpected(std::move(r.error()));
  std::int64_t count = 0;
  const Status status = pax::get_attribute_value_count(element.ref(), ROWS, count);
  if (auto r = after_message(); !r) return std::unexpected(std::move(r.error()));

  Listing out;
  out.visible_only = status != pax::SUCCESS || count < 0 || static_cast<std::uint64_t>(count) > rows.size();
  ElementSet seen;
  gather(out.elements, seen, std::move(rows));
  if (header) gather(out.elements, seen, {*header});
  return out;
}

}  // namespace macos::ax
