// The keyboard of a batch: preparing the target window for keys, pressing and lifting keys with
// their spacing, holding them, and repeating a held key while the batch pauses.
#pragma once

#include <cstdint>
#include <vector>

#include "actions/keys.h"
#include "error.h"
#include "macos/input/runner.h"
#include "platform/clock.h"

namespace macos::input {

// Waits `duration` in slices of at most 10 ms, checking for a stop, the person's input and the
// guard in every slice and repeating a held key when it is due. A zero duration checks once.
Result<void> pause_for(Batch& batch, platform::clock::Duration duration);

// How the keyboard preparation checks that the target window is still the one observed: keys
// accept a window that moved; the text steps, which act on the observed field, do not.
enum class TargetCheck : std::uint8_t { SameWindow, Unmoved };

// Before the first key event: addresses and primes the target window, verifies the target and
// makes the window key. Nothing for a batch without a guard record.
Result<void> prepare_keyboard(Batch& batch, TargetCheck check = TargetCheck::SameWindow);

// Presses the keys in order, skipping those already held; the keys this call pressed. On an error
// keys already pressed stay held.
Result<std::vector<actions::Key>> press(Batch& batch, const std::vector<actions::Key>& keys);

// How `lift` waits out the spacing before a modifier's key-up: Checked asks the stop, the person's
// input and the guard meanwhile, and one of them ends the lift there with the rest still held for
// the batch's release; Uncut only waits, for key-ups that must go out whatever came.
enum class Spacing : std::uint8_t { Checked, Uncut };

// Lifts the keys, last first; keys not held are skipped.
Result<void> lift(Batch& batch, const std::vector<actions::Key>& keys, Spacing spacing = Spacing::Checked);

// Presses and lifts one plain key.
Result<void> tap(Batch& batch, std::uint16_t keycode);

}  // namespace macos::input
