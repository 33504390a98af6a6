#include "macos/ax/walk.h"

#include <algorithm>
#include <charconv>
#include <chrono>
#include <cmath>

#include <fmt/format.h>

#include "macos/ax/text.h"

namespace macos::ax {

namespace pax = platform::ax;
using platform::clock::Duration;

namespace {
constexpr std::string_view STRING_FOR_RANGE = "AXStringForRange";
constexpr std::size_t VISIBLE_SPAN = 4096;
constexpr std::size_t TEXT_LIMIT = 4096;
constexpr Duration MESSAGE_CAP = std::chrono::milliseconds(100);
}  // namespace

std::string decimal(double value) {
  // Fixed notation with no precision is the shortest form that reads back exactly.
  char buffer[512];
  const auto [end, ec] = std::to_chars(buffer, buffer + sizeof buffer, value, std::chars_format::fixed);
  if (ec != std::errc()) return fmt::format("{}", value);
  return std::string(buffer, end);
}

Walk Walk::open(std::uint64_t budget_ms) {
  Walk walk;
  walk.budget_ms = budget_ms;
  walk.deadline = platform::clock::now() + std::chrono::milliseconds(budget_ms);
  return walk;
}

error::Error Walk::timed_out() const {
  return error::Error(error::Code::Timeout, fmt::format("AX lookup and walk exceeded {} ms", budget_ms));
}

Result<Duration> Walk::remaining() const {
  const auto now = platform::clock::now();
  if (now >= deadline) return fail(timed_out());
  return deadline - now;
}

Result<void> Walk::after_message() const {
  if (auto left = remaining(); !left) return std::unexpected(std::move(left.error()));
  return {};
}

Result<void> Walk::before_message(const Element& element) {
  if (auto asked = ask_stop(); !asked) return asked;
  auto left = remaining();
  if (!left) return std::unexpected(std::move(left.error()));
  const float seconds = *left > MESSAGE_CAP ? 0.1f : static_cast<float>(std::chrono::duration<double>(*left).count());
  if (auto r = ax_result(pax::set_messaging_timeout(element.ref(), seconds), "Set AX messaging timeout"); !r) return r;
  return after_message();
}

Result<Answer> Walk::field(const Element& element, std::string_view name) {
  if (auto r = before_message(element); !r) return std::unexpected(std::move(r.error()));
  Ref value;
  const Status status = pax::copy_attribute_value(element.ref(), name, value);
  if (auto r = after_message(); !r) return std::unexpected(std::move(r.error()));
  if (status != pax::SUCCESS) return Answer::error(status);
  return decoded(std::move(value), name);
}

Result<std::vector<Answer>> Walk::fields(const Element& element, std::span<const std::string_view> names) {
  if (auto r = before_message(element); !r) return std::unexpected(std::move(r.error()));
  Ref values;
  // No options: a failing attribute shows as an error value in its entry instead of ending the read.
  const Status status = pax::copy_multiple_attribute_values(element.ref(), names, pax::BatchOptions::None, values);
  if (auto r = after_message(); !r) return std::unexpected(std::move(r.error()));

  std::vector<Answer> answers;
  answers.reserve(names.size());
  if (status == pax::ILLEGAL_ARGUMENT) {
    // Some applications refuse batches: one read per name.
    for (const auto name : names) {
      auto answer = field(element, name);
      if (!answer) return std::unexpected(std::move(answer.error()));
      answers.push_back(std::move(*answer));
    }
    return answers;
  }
  if (auto r = ax_result(status, "Batched AX attribute read"); !r) return std::unexpected(std::move(r.error()));
  const std::int64_t count = pax::array_count(values);
  if (count < 0) return fail(error::Code::AccessibilityFailed, "AX returned a null attribute batch");
  if (static_cast<std::uint64_t>(count) != names.size())
    return fail(error::Code::AccessibilityFailed,
                fmt::format("AX attribute batch returned {} of {} values", count, names.size()));
  for (std::size_t i = 0; i < names.size(); ++i) {
    Ref entry = pax::array_at(values, static_cast<std::int64_t>(i));
    if (pax::type_of(entry) == pax::TypeId::None)
      return fail(error::Code::AccessibilityFailed, fmt::format("AX returned a null batch entry: {}", names[i]));
    auto answer = decoded(std::move(entry), names[i]);
    if (!answer) return std::unexpected(std::move(answer.error()));
    answers.push_back(std::move(*answer));
  }
  return answers;
}

Result<std::optional<std::string>> Walk::text(Slot slot, std::string_view name, std::size_t limit) {
  if (!slot) return std::unexpected(std::move(slot.error()));
  if (!*slot) return std::optional<std::string>();
  const Ref& value = **slot;
  if (pax::type_of(value) == pax::TypeId::String) {
    auto copied = macos::text::bounded(value, limit);
    if (!copied) return std::unexpected(std::move(copied.error()));
    if (copied->second)
      tree.truncate(model::TruncationReason::TextLimit, fmt::format("{} exceeded {} UTF-8 bytes", name, limit));
    return std::optional<std::string>(std::move(copied->first));
  }
  if (name != VALUE) return std::optional<std::string>();
  if (const auto number = pax::number_f64(value)) {
    if (number->exact && std::isfinite(number->value)) return std::optional<std::string>(decimal(number->value));
    return std::optional<std::string>();
  }
  if (const auto flag = pax::boolean_value(value)) return std::optional<std::string>(*flag ? "true" : "false");
  return std::optional<std::string>();
}

Result<std::optional<std::string>> Walk::visible_text(const Element& element, std::uint64_t total,
                                                      std::optional<pax::Range> visible) {
  std::uint64_t start = 0;
  std::uint64_t span = VISIBLE_SPAN;
  if (visible && visible->location >= 0 && static_cast<std::uint64_t>(visible->location) < total && visible->length > 0) {
    start = static_cast<std::uint64_t>(visible->location);
    span = std::min<std::uint64_t>(static_cast<std::uint64_t>(visible->length), VISIBLE_SPAN);
  }
  const std::uint64_t count = std::min(total - std::min(start, total), span);
  const Ref range = pax::value(pax::Range{static_cast<std::int64_t>(start), static_cast<std::int64_t>(count)});
  if (pax::value_type(range) != pax::ValueType::Range)
    return fail(error::Code::AccessibilityFailed, "AX text range creation failed");

  if (auto r = before_message(element); !r) return std::unexpected(std::move(r.error()));
  Ref value;
  const Status status = pax::copy_parameterized_attribute_value(element.ref(), STRING_FOR_RANGE, range, value);
  if (auto r = after_message(); !r) return std::unexpected(std::move(r.error()));

  if (status == pax::SUCCESS && pax::type_of(value) == pax::TypeId::String) {
    auto copied = macos::text::bounded(value, TEXT_LIMIT);
    if (!copied) return std::unexpected(std::move(copied.error()));
    tree.truncate(model::TruncationReason::TextLimit,
                  fmt::format("AXValue has {} characters; the tree shows characters {} to {}, the visible range", total,
                              start, start + count));
    return std::optional<std::string>(std::move(copied->first));
  }
  // The application cannot give a range: its whole value, bounded.
  auto slots = attributes(element, std::array<std::string_view, 1>{VALUE});
  if (!slots) return std::unexpected(std::move(slots.error()));
  return text(std::move((*slots)[0]), VALUE, TEXT_LIMIT);
}

Result<std::uint32_t> Walk::window_id(const Element& element, WindowFunction function) {
  if (auto r = before_message(element); !r) return std::unexpected(std::move(r.error()));
  std::uint32_t number = 0;
  const Status status = function(element.ref(), number);
  if (auto r = after_message(); !r) return std::unexpected(std::move(r.error()));
  if (auto r = ax_result(status, "Read AX window id"); !r) return std::unexpected(std::move(r.error()));
  return number;
}

Result<std::optional<std::uint32_t>> Walk::listed_window_id(const Element& element, WindowFunction function) {
  auto number = window_id(element, function);
  if (number) return std::optional<std::uint32_t>(*number);
  if (number.error().code == error::Code::AccessibilityFailed) return std::optional<std::uint32_t>();
  return std::unexpected(std::move(number.error()));
}

Result<void> Walk::bridge(const Element& child, NodeId parent) {
  const auto it = entries.find(parent);
  if (it == entries.end()) return {};
  const Element target = it->second.element;
  std::vector<Element> passed;
  Element current = child;
  while (true) {
    if (current == target) {
      for (auto& e : passed) elements.try_emplace(std::move(e), parent);
      return {};
    }
    if (passed.size() == 3) return {};
    auto slots = attributes(current, std::array<std::string_view, 1>{PARENT});
    if (!slots) return std::unexpected(std::move(slots.error()));
    auto& up = (*slots)[0];
    if (!up) return std::unexpected(std::move(up.error()));
    if (!*up) return {};
    auto next = Element::checked(std::move(**up));
    if (!next) return std::unexpected(std::move(next.error()));
    passed.push_back(std::move(current));
    current = std::move(*next);
  }
}

}  // namespace macos::ax
