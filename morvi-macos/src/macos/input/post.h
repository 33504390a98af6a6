// The one way a batch's synthetic events leave the server: counted, stamped with the marker, and
// posted either into the global event stream or to one process through the window server.
#pragma once

#include <cstdint>

#include "error.h"
#include "macos/input/runner.h"
#include "platform/events.h"

namespace macos::input {

// Key events are spaced this far apart (key-down to key-down, and before a modifier's release).
inline constexpr std::chrono::milliseconds KEY_SPACING{8};

// Waits until KEY_SPACING after the last key event, when one is known, with no check: for key-ups
// that go out whatever came (a release of held input, a paste's keys once V went down).
void space_keys_uncut(const Batch& batch);

// Posts one event, once: no guard record (screen batch, or a window lent the front) posts it at the
// HID level; otherwise to the routed key pid (key events) or the delivery pid, key events with an
// authentication message. False when the window server could not take it; nothing was sent then.
bool post_unchecked(Batch& batch, platform::events::Event& event);

// post_unchecked after the stop and person checks; injection_failed when it could not be sent.
Result<void> post(Batch& batch, platform::events::Event& event);

// A key-down or key-up (a modifier change when is_modifier) carrying exactly `flags`.
Result<platform::events::EventRef> key_event(bool is_modifier, std::uint16_t keycode, bool down, std::uint64_t flags);

// Posts a key-down or modifier change, counts it for the step, and marks the key window for a
// recheck after a key that may have moved the focus.
Result<void> post_key(Batch& batch, platform::events::Event& event);

// The OR of the modifier flags of the keys held now.
std::uint64_t held_flags(const Batch& batch);

}  // namespace macos::input
