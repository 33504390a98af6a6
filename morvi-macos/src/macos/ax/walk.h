// One bounded read of another application's accessibility: every message first checks the walk's
// deadline and caps the platform's per-message time-out at 0.1 s or the time left, and an answer
// that arrives after the deadline counts as timed out. A busy or hung application can therefore
// never make one observation, element check or window lookup outlive its budget.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "error.h"
#include "macos/ax/ax.h"
#include "macos/ax/elements.h"
#include "macos/ax/lists.h"
#include "model/tree.h"
#include "platform/clock.h"

namespace macos::ax {

// One slot of Walk::attributes: a value, absent, or that slot's own error.
using Slot = Result<std::optional<Ref>>;

struct Walk {
  model::Tree tree;                          // built by the walker; text readers note cuts in it
  platform::clock::Instant deadline;         // the walk's time is used up then
  std::unordered_map<NodeId, Entry> entries;  // the nodes walked so far with their elements
  ElementMap<NodeId> elements;               // in-between elements to the node they belong to
  std::uint64_t budget_ms = 0;               // quoted in the time-out message

  // A walk whose deadline is now plus the budget.
  static Walk open(std::uint64_t budget_ms);

  // Time left; timeout "AX lookup and walk exceeded {budget} ms" when none is.
  Result<platform::clock::Duration> remaining() const;
  // Sets the element's time-out for the next message; called before every message. Fails with
  // what the thread's StopScope answers, if anything.
  Result<void> before_message(const Element& element);

  Result<Answer> field(const Element& element, std::string_view name);
  // One answer per name, in order; a batch the application refuses is read name by name.
  Result<std::vector<Answer>> fields(const Element& element, std::span<const std::string_view> names);

  // One slot per name: a failed slot does not fail the others.
  template <std::size_t N>
  Result<std::array<Slot, N>> attributes(const Element& element, const std::array<std::string_view, N>& names) {
    auto answers = fields(element, names);
    if (!answers) return std::unexpected(std::move(answers.error()));
    if (answers->size() != N) return fail(error::Code::AccessibilityFailed, "AX attribute batch length changed");
    return [&]<std::size_t... I>(std::index_sequence<I...>) {
      return std::array<Slot, N>{slot(std::move((*answers)[I]), names[I])...};
    }(std::make_index_sequence<N>{});
  }

  // A slot as text of at most `limit` bytes; a cut text marks the tree. Numbers and booleans read
  // as text for "AXValue" only.
  Result<std::optional<std::string>> text(Slot slot, std::string_view name, std::size_t limit);
  // The visible part (at most 4096 characters) of a text of `total` characters.
  Result<std::optional<std::string>> visible_text(const Element& element, std::uint64_t total,
                                                  std::optional<platform::ax::Range> visible);

  Result<std::uint32_t> window_id(const Element& element, WindowFunction function);
  // As window_id, but an element outside any known window has no number.
  Result<std::optional<std::uint32_t>> listed_window_id(const Element& element, WindowFunction function);

  // Maps the elements between `child` and the element of node `parent` (at most three, when the
  // child's parent chain reaches it within three steps) to `parent`, so that a check climbing
  // from the child finds them in the ledger.
  Result<void> bridge(const Element& child, NodeId parent);

  // ---- element lists ----
  // The first `limit` entries of an array attribute, counted first; absent (unavailable) when the
  // application answers FAILURE.
  Result<std::optional<Listed>> listing(const Element& element, std::string_view name, std::size_t limit);
  // As listing, with an unavailable list read as empty.
  Result<Listed> children(const Element& element, std::string_view name, std::size_t limit);
  // "AXChildren", with "AXSheets" ahead of them when asked.
  Result<Listed> descendants(const Element& element, std::size_t limit, bool with_sheets);
  // Sheets, children and visible children, at most 20 together.
  Result<Listing> bounded_listing(const Element& element);
  // The children of a batch read of "AXChildren", "AXSheets", "AXVisibleChildren" (in that order;
  // a missing answer counts as no value).
  static Result<Listing> listing_of(std::span<const Answer> answers, bool prefer_visible);
  // The visible rows of a table or outline, and its header.
  Result<Listing> rows(const Element& element, const Answer& visible_rows, const std::optional<Element>& header);
  // The top-level accessibility window of the application that carries the target's window number.
  Result<Located> window(const Element& application, const model::Target& target, WindowFunction function);

 private:
  Result<void> after_message() const;
  error::Error timed_out() const;
};

// The shortest decimal text of a number that reads back as the same value, without exponent.
std::string decimal(double value);

}  // namespace macos::ax
