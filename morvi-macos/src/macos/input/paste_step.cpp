// The Paste step's keyboard part.
#include "macos/input/paste_step.h"

#include <algorithm>
#include <chrono>
#include <optional>
#include <string>
#include <utility>

#include "macos/ax/ax.h"
#include "macos/input/clipboard.h"
#include "macos/input/keys.h"
#include "macos/input/records.h"
#include "macos/input/runner.h"
#include "platform/clock.h"

namespace macos::input {

namespace {

using namespace std::chrono_literals;

constexpr platform::clock::Duration PASTE_WAIT = 300ms;
constexpr platform::clock::Duration PASTE_SLICE = 10ms;
const actions::Key COMMAND_KEY{55, 0x100008};
const actions::Key V{9, 0};

std::optional<std::string> value_of(const std::optional<ax::Live>& element) {
  if (!element) return std::nullopt;
  auto value = element->string(ax::VALUE);
  if (!value) return std::nullopt;
  return std::move(*value);
}

Result<void> command_v(Batch& batch) {
  auto pressed = press(batch, {COMMAND_KEY, V});
  if (!pressed) return std::unexpected(std::move(pressed.error()));
  return lift(batch, *pressed);
}

// Gives the application time to read the clipboard before it is restored: the whole wait when the
// field cannot be watched, else until its value changes.
Result<void> wait_for_paste(Batch& batch, const std::optional<ax::Live>& field, const std::optional<std::string>& before) {
  const auto deadline = platform::clock::now() + PASTE_WAIT;
  if (!field) return pause_for(batch, PASTE_WAIT);
  for (;;) {
    const auto now = platform::clock::now();
    if (now >= deadline) return {};
    if (auto r = pause_for(batch, std::min(PASTE_SLICE, deadline - now)); !r) return r;
    const auto value = value_of(field);
    if (value ? !before || *value != *before : before.has_value()) return {};
  }
}

}  // namespace

Result<void> paste_step(Batch& batch, const actions::Plan::Paste& step) {
  const bool posted_before = POSTED.load() > 0;
  if (auto r = prepare_keyboard(batch, TargetCheck::Unmoved); !r) return r;
  // Once events went out, the field's value may still change from them: only the full wait is safe.
  std::optional<ax::Live> field;
  if (!posted_before) {
    auto focused = batch.focused_element();
    if (!focused) return std::unexpected(std::move(focused.error()));
    field = std::move(*focused);
  }
  // The field's read takes a while on a slow application: after a stop the clipboard stays untouched.
  if (auto r = check_stop(batch.stop_generation); !r) return r;
  auto guard = clipboard::Paste::begin(step.text);
  if (!guard) return std::unexpected(std::move(guard.error()));
  const auto before = value_of(field);

  auto pasted = command_v(batch);
  if (pasted) pasted = wait_for_paste(batch, field, before);
  const bool lost = guard->restore();
  if (!pasted) return pasted;
  if (lost) {
    ++batch.executed;
    return fail(error::Code::InjectionFailed,
                "clipboard: the paste ran but the clipboard could not be restored; it may still hold the pasted text");
  }
  return {};
}

}  // namespace macos::input
