// Asking a background application to make a window key, waiting for it to say so, and giving the
// previous key window back at the end of a batch.
#include <algorithm>
#include <utility>

#include <fmt/format.h>

#include "macos/ax/app_windows.h"
#include "macos/ax/windows.h"
#include "macos/input/addressing.h"
#include "macos/input/guard.h"
#include "macos/input/key_window.h"
#include "macos/input/post.h"
#include "macos/input/records.h"
#include "macos/skylight.h"
#include "macos/trace.h"

namespace macos::input {

namespace {

namespace ev = platform::events;
namespace clock = platform::clock;

Result<void> not_delivered(std::uint32_t window) {
  return fail(error::Code::NoWindow,
              fmt::format("The records that make window {} the key window could not be delivered", window));
}

std::optional<pid_t> delivery_pid(Batch& batch) {
  auto record = batch.guard.borrow();
  if (!record) return std::nullopt;
  return (*record)->delivery_pid;
}

}  // namespace

std::optional<ax::Notifications> key_window_notes(pid_t pid, std::uint64_t stop_generation) {
  static constexpr std::string_view NAMES[] = {"AXApplicationDeactivated", "AXFocusedWindowChanged"};
  auto notes = ax::Notifications::create(pid);
  if (!notes) {
    trace::line("key window: no observer: {}", error::to_string(notes.error()));
    return std::nullopt;
  }
  auto app = ax::application_element(pid);
  if (!app) {
    trace::line("key window: no observer: {}", error::to_string(app.error()));
    return std::nullopt;
  }
  const auto registered =
      ax::watch_all(*notes, *app, NAMES, KEY_NOTE_SETUP, [&] { return STOPS.load() != stop_generation; });
  if (registered.cut) {
    trace::line("key window: no observer: a stop came while it was set up");
    return std::nullopt;
  }
  if (!registered.missed.empty()) {
    trace::line("key window: no observer: {}", error::to_string(registered.missed.front().second));
    return std::nullopt;
  }
  return std::move(*notes);
}

Result<bool> noted(Batch& batch, ax::Notifications& notes, std::string_view name, bool checked) {
  const auto deadline = clock::now() + KEY_NOTE_WAIT;
  for (;;) {
    if (checked) {
      if (auto r = check_shared(batch.stop_generation); !r) return std::unexpected(std::move(r.error()));
      if (auto record = batch.guard.borrow()) {
        if (auto r = (*record)->person.check(false); !r) return std::unexpected(std::move(r.error()));
      }
    }
    const auto now = clock::now();
    if (now >= deadline) return false;
    auto received = notes.next(std::min<clock::Duration>(deadline - now, KEY_NOTE_SLICE));
    if (received && received->name == name) return true;
  }
}

Result<bool> make_key(Batch& batch, std::uint32_t window, bool checked, ev::Point origin) {
  const auto pid = delivery_pid(batch);
  if (!pid) return false;
  auto notes = key_window_notes(*pid, batch.stop_generation);
  // A stop while they were set up, during the last registration too, ends the batch as any stop
  // does, before a record reaches the application; nor is a key window given back after a stop.
  if (checked || STOPS.load() != batch.stop_generation) {
    if (auto r = check_shared(batch.stop_generation); !r) return std::unexpected(std::move(r.error()));
  }
  if (!notes) return std::unexpected(not_delivered(window).error());
  if (!skylight::focus_window(*pid, window, false)) return std::unexpected(not_delivered(window).error());

  // Taking the key window away first makes the application treat the focus record as a change.
  auto deactivated = noted(batch, *notes, "AXApplicationDeactivated", checked);
  if (!deactivated || !*deactivated) {
    const auto back = batch.key_window.prior.value_or(window);
    const bool ok = skylight::focus_window(*pid, back, true);
    trace::line("key window: {} window {} was not asked to become key ({}); activation record for window {} delivered: {}",
                *pid, window,
                deactivated ? std::string("no deactivation was reported within the cap")
                            : fmt::format("{}: {}", error::name(deactivated.error().code), deactivated.error().context),
                back, ok);
    if (!deactivated) return std::unexpected(std::move(deactivated.error()));
    return false;
  }
  while (notes->next(clock::Duration::zero())) {
  }

  if (!skylight::focus_window(*pid, window, true)) return std::unexpected(not_delivered(window).error());
  auto pair = primer(window, origin);
  if (!pair) return std::unexpected(std::move(pair.error()));
  if (checked) {
    if (auto r = post(batch, *pair->first); !r) return std::unexpected(std::move(r.error()));
    batch.key_window.reached = true;
  } else {
    post_unchecked(batch, *pair->first);
  }
  post_unchecked(batch, *pair->second);

  auto seen = noted(batch, *notes, "AXFocusedWindowChanged", checked);
  if (!seen) return seen;
  trace::line("key window: {} window {} asked to become key, focus change {}", *pid, window,
              *seen ? "observed" : "not observed within the cap");
  return *seen;
}

void note_original_key(Batch& batch, pid_t pid) {
  if (batch.key_window.prior_noted) return;
  batch.key_window.prior_noted = true;
  const auto facts = ax::keyboard(pid);
  batch.key_window.prior = facts ? facts->window : std::nullopt;
}

void restore_key(Batch& batch) {
  const bool touched = std::exchange(batch.key_window.touched, false);
  const auto* target = batch.surface.target();
  if (!touched || !batch.key_window.prior || !target) return;
  const auto o = *batch.key_window.prior;

  bool pressed = false;
  {
    std::lock_guard lock(PRESS_RING.mutex);
    pressed = std::ranges::any_of(PRESS_RING.value, [&](const Press& p) {
      return p.window == target->window_id && p.number > batch.key_window.presses_at_start;
    });
  }
  if (pressed || STOPS.load() != batch.stop_generation) {
    trace::line("key window: the person pressed in window {} or stopped during the batch; {} is not restored",
                target->window_id, o);
    return;
  }

  // The window that was key is the target itself (or its twin): nothing moved.
  ax::Keyboard was;
  was.window = o;
  if (holds_key(batch, *target, Result<ax::Keyboard>(was))) return;
  // Something else moved the keyboard since: leave it where it is.
  if (!holds_key(batch, *target, ax::keyboard(target->pid))) return;

  auto stacked = windows::stack();
  if (!stacked) return;
  const auto it = std::ranges::find_if(*stacked, [&](const windows::Stacked& s) { return s.pid == target->pid && s.number == o; });
  if (it == stacked->end()) return;
  const ev::Point origin{it->bounds.x, it->bounds.y};
  const auto first = std::ranges::find_if(*stacked, [&](const windows::Stacked& s) { return s.pid == target->pid && s.layer == 0; });

  if (frontmost_pid() == target->pid && first != stacked->end() && first->number == o) {
    // In front, the person sees the window that was key: make it main again through accessibility.
    auto notes = key_window_notes(target->pid, batch.stop_generation);
    if (STOPS.load() != batch.stop_generation) {
      trace::line("key window: a stop came as {} was to be restored; it is not restored", o);
      return;
    }
    if (auto made = ax::make_main(target->pid, o); !made) {
      trace::line("key window: restoring {} failed: {}", o, error::to_string(made.error()));
      return;
    }
    if (notes) {
      auto seen = noted(batch, *notes, "AXFocusedWindowChanged", false);
      if (!seen) {
        trace::line("key window: restoring {} failed: {}", o, error::to_string(seen.error()));
        return;
      }
      if (*seen) return;
    }
    trace::line("key window: restoring {} through AXMain: no focus change within the cap", o);
    return;
  }
  if (auto made = make_key(batch, o, false, origin); !made)
    trace::line("key window: restoring {} failed: {}", o, error::to_string(made.error()));
}

}  // namespace macos::input
