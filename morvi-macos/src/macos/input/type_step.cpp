// The Type step.
#include "macos/input/type_step.h"

#include <chrono>
#include <optional>
#include <string>
#include <string_view>
#include <utility>

#include "macos/ax/actions.h"
#include "macos/ax/ax.h"
#include "macos/ax/notifications.h"
#include "macos/input/key_window.h"
#include "macos/input/keys.h"
#include "macos/input/records.h"
#include "macos/input/runner.h"
#include "macos/input/typing.h"
#include "macos/trace.h"

namespace macos::input {

namespace {

constexpr std::string_view VALUE_CHANGED = "AXValueChanged";
// One registration's bound: a hung application then costs the step no more than that.
constexpr std::chrono::milliseconds VALUE_WATCH_SETUP{100};

// The field's text, or none when it cannot be read.
std::optional<std::string> value_of(const ax::Live& element) {
  auto value = element.string(ax::VALUE);
  if (!value) return std::nullopt;
  return std::move(*value);
}

// An observer of the field's value changes; none when it cannot be set up, and the value is then
// read again instead.
std::optional<ax::Notifications> value_watch(const ax::Live& element) {
  const auto pid = element.pid();
  if (!pid) return std::nullopt;
  auto element_ref = ax::Element::checked(element.ref());
  if (!element_ref) return std::nullopt;
  auto notes = ax::Notifications::create(*pid);
  if (!notes) return std::nullopt;
  static constexpr std::string_view NAMES[] = {VALUE_CHANGED};
  if (ax::watch_all(*notes, *element_ref, NAMES, VALUE_WATCH_SETUP).added == 0) return std::nullopt;
  return std::move(*notes);
}

// A held key or a tab or newline must reach the field as keys; only plain text can be inserted.
bool insertable(const Batch& batch, std::string_view text) {
  return batch.held.empty() && text.find_first_of("\t\n") == std::string_view::npos;
}

}  // namespace

Result<void> type_step(Batch& batch, const actions::Plan::Type& step) {
  const std::string_view text = step.text;
  if (text.empty()) return {};
  // Once events went out in this batch an insert could overtake keys still on their way.
  if (POSTED.load() > 0) return type_keys(batch, text);

  auto element = batch.focused_element();
  if (!element) return std::unexpected(std::move(element.error()));
  if (!*element) {
    if (auto r = prepare_keyboard(batch, TargetCheck::Unmoved); !r) return r;
    element = batch.focused_element();
    if (!element) return std::unexpected(std::move(element.error()));
  }
  if (!*element || !insertable(batch, text)) return type_keys(batch, text);
  const ax::Live field = std::move(**element);

  auto before = value_of(field);
  // Replacing a selection with the same text leaves the value as it was, which proves nothing.
  if (auto selected = field.string("AXSelectedText"); selected && *selected == text) before.reset();

  auto watch = value_watch(field);
  // The reads and the registration above are messages to the application: a stop may have come.
  if (auto r = check_shared(batch.stop_generation); !r) return r;
  auto inserted = ax_actions::insert_text(field, text, write_check(batch, stop_check(batch)));
  if (!inserted) return std::unexpected(std::move(inserted.error()));
  if (*inserted == ax_actions::Outcome::NotDone) return type_keys(batch, text);

  bool took = !before.has_value();
  if (!took && watch) {
    auto seen = noted(batch, *watch, VALUE_CHANGED, true);
    if (!seen) return std::unexpected(std::move(seen.error()));
    took = *seen;
  }
  if (!took) {
    const auto after = value_of(field);
    took = after && after != before;
  }
  if (!took) {
    trace::line("type: the AXSelectedText insert left the field's value unchanged; key events type the text");
    return type_keys(batch, text);
  }
  trace::line("type: AXSelectedText insert");
  return {};
}

}  // namespace macos::input
