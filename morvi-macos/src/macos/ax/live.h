// A retained accessibility element with one-shot operations, for work outside a tree walk: each
// operation bounds its own messages (0.1 s per read, 2.0 s per action or write) instead of
// sharing a deadline. Also the check that an element of the last observation is still attached
// to the window or screen that was observed.
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "error.h"
#include "macos/ax/ax.h"
#include "model/ledger.h"
#include "model/target.h"

namespace macos::ax {

class Live {
 public:
  static Result<Live> application(pid_t pid);
  static Result<Live> system_wide();
  // One more retain of an element that a ledger lent.
  static Live from_ledger(model::ElementRef element);
  static Live of(const Element& element) { return Live(element.ref()); }

  const Ref& ref() const { return ref_; }

  // The element at a global point; absent whenever the platform gives none.
  std::optional<Live> element_at(double x, double y) const;

  // The attribute's value; absent when the element lacks it or it has none.
  Result<std::optional<Ref>> copy(std::string_view name) const;
  // The whole text, unpaired surrogates as U+FFFD; absent for a non-string.
  Result<std::optional<std::string>> string(std::string_view name) const;
  // A string, a boolean or a number that is exactly a finite double; absent for anything else.
  Result<std::optional<nlohmann::json>> value(std::string_view name) const;
  Result<std::optional<bool>> boolean(std::string_view name) const;
  Result<std::optional<Live>> element(std::string_view name) const;
  // The first `max` entries of an array attribute (the maximum counts entries, not elements),
  // leaving out null entries and non-elements.
  Result<std::vector<Live>> children_up_to(std::string_view name, std::size_t max) const;
  Result<std::size_t> child_count(std::string_view name) const;
  // Action names, sorted by byte order without duplicates.
  Result<std::vector<std::string>> actions() const;
  Result<bool> settable(std::string_view name) const;
  std::optional<pid_t> pid() const;
  // Bounds relative to the origin; absent when position or size is missing or the size is empty.
  Result<std::optional<model::Bounds>> point_bounds(double origin_x, double origin_y) const;
  // The window-server number of the element's window; absent when it cannot be had.
  std::optional<std::uint32_t> window_id() const;

  // The action's own result.
  Result<void> perform(std::string_view action) const;
  Result<void> set_bool(std::string_view name, bool value) const;
  Result<void> set_string(std::string_view name, std::string_view text) const;
  // A JSON scalar: a boolean or a string as above, a finite number as a 64-bit float (2.0 s).
  Result<void> set_value(std::string_view name, const nlohmann::json& value) const;
  // Selects [start, start + length) in UTF-16 units: through text markers when the platform can
  // make a marker range and the element takes one, else through "AXSelectedTextRange".
  // `check`, when given, is asked right before the write; its error ends the call unwritten.
  Result<void> set_selection(std::uint64_t start, std::uint64_t length,
                             const std::function<Result<void>()>& check = {}) const;
  // The element itself or the nearest of its ancestors whose role is one of `roles`, looking at
  // `limit` elements at most; absent when none is found.
  Result<std::optional<Live>> scrollable_ancestor(std::span<const std::string_view> roles, std::size_t limit) const;

  // stale_ref unless the element, taken from `ledger`, still hangs under the observed window
  // (or, on the screen, under a root of the observation); a bounded read of 1.5 s.
  Result<void> validate(const model::Surface& surface, const model::ElementLedger& ledger) const;

 private:
  explicit Live(Ref ref) : ref_(std::move(ref)) {}
  // Before every read: asks the thread's StopScope, then bounds the message.
  Result<void> read_timeout() const;
  Result<void> write_timeout() const;
  Ref ref_;
};

}  // namespace macos::ax
