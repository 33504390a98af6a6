// The Paste step's keyboard part.
#include "macos/input/paste_step.h"

#include <algorithm>
#include <chrono>
#include <optional>
#include <string>
#include <utility>

#include <fmt/format.h>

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
constexpr const char* NOT_RESTORED =
    "clipboard: the paste ran but the clipboard could not be restored; it may still hold the pasted text";

std::optional<std::string> value_of(const std::optional<ax::Live>& element) {
  if (!element) return std::nullopt;
  auto value = element->string(ax::VALUE);
  if (!value) return std::nullopt;
  return std::move(*value);
}

// Gives the application time to read the clipboard before it is restored: the whole wait when the
// field cannot be watched, else until its value changes. Once Command-V went down nothing cuts
// this wait short: an application that has the keys but has not read the clipboard yet would
// paste the person's own clipboard once it is restored. A stop, the person's input or the guard
// is answered when the wait ends; until then the checks go on (so the guard still brings the
// person's application back) and no input is sent.
Result<void> wait_for_paste(Batch& batch, const std::optional<ax::Live>& field, const std::optional<std::string>& before) {
  const ax::StopScope lifted = ax::StopScope::lifted();
  const auto deadline = platform::clock::now() + PASTE_WAIT;
  Result<void> cut;
  for (;;) {
    const auto now = platform::clock::now();
    if (now >= deadline) return cut;
    const auto slice_end = std::min(now + PASTE_SLICE, deadline);
    if (cut) cut = pause_for(batch, slice_end - now);
    if (!cut) platform::clock::sleep_until(slice_end);
    if (!field) continue;
    const auto value = value_of(field);
    if (value ? !before || *value != *before : before.has_value()) return cut;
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

  const auto keys_before = batch.step_keys;
  auto pressed = press(batch, {COMMAND_KEY, V});
  // V went down with Command: the application pastes whatever the clipboard holds when it reads it.
  // Its keys then go up whatever came, before the wait: Command held through the wait would stay
  // down under the person's own keys for up to its whole length.
  const bool sent = batch.step_keys > keys_before;
  Result<void> pasted = pressed ? lift(batch, *pressed, sent ? Spacing::Uncut : Spacing::Checked)
                                : std::unexpected(std::move(pressed.error()));
  if (sent) {
    auto waited = wait_for_paste(batch, field, before);
    if (pasted) pasted = std::move(waited);
  }
  const bool lost = guard->restore();
  if (!pasted) {
    // Cut after the keys went out: the person still learns that their clipboard was not given back.
    if (sent && lost) pasted.error().context = fmt::format("{}; {}", pasted.error().context, NOT_RESTORED);
    return pasted;
  }
  if (lost) {
    ++batch.executed;
    return fail(error::Code::InjectionFailed, NOT_RESTORED);
  }
  return {};
}

}  // namespace macos::input
