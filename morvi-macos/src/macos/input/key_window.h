// The key window of a background application: making the target window key without activating its
// application, routing keys to the process that really holds the keyboard for it, and giving the
// previous key window back at the end of a batch.
#pragma once

#include <sys/types.h>

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "error.h"
#include "macos/ax/keyboard.h"
#include "macos/ax/notifications.h"
#include "macos/input/runner.h"
#include "model/target.h"
#include "platform/clock.h"
#include "platform/events.h"

namespace macos::input {

// How long the application has to report a key-window change, and the slice of each wait.
inline constexpr std::chrono::milliseconds KEY_NOTE_WAIT{250};
inline constexpr std::chrono::milliseconds KEY_NOTE_SLICE{10};
// Registering for those notifications, at most 100 ms a message: a hung application must not hold
// the batch for the platform's long default.
inline constexpr std::chrono::milliseconds KEY_NOTE_SETUP{250};

// Makes the batch's target window the key window of its application (or finds it key) before key
// events go to it. Does nothing for a screen batch or while a window is lent.
Result<void> reach_key_window(Batch& batch);

// Whether the target window holds the application's keyboard by the facts given.
bool holds_key(Batch& batch, const model::Target& target, const Result<ax::Keyboard>& facts);

// Chooses the process keys go to (the batch's routed key pid); a refusal text when keys cannot
// reach the focused field.
std::optional<std::string> route_keys(Batch& batch, const model::Target& target, const Result<ax::Keyboard>& facts);

// Asks the application to make `window` key: focus taken away, then a focus record and the primer
// pair. True when the application reported the change. `checked` runs the stop and person checks.
Result<bool> make_key(Batch& batch, std::uint32_t window, bool checked, platform::events::Point origin);

// An observer of the application's deactivation and focused-window changes; none (traced) when it
// cannot be set up within KEY_NOTE_SETUP, or when a stop since `stop_generation` came meanwhile.
std::optional<ax::Notifications> key_window_notes(pid_t pid, std::uint64_t stop_generation);

// Whether the notification `name` arrived within KEY_NOTE_WAIT; with `checked`, the stop and
// person checks run in every slice and their error ends the wait.
Result<bool> noted(Batch& batch, ax::Notifications& notes, std::string_view name, bool checked);

// Notes the application's key window before the batch first changes it; once per batch.
void note_original_key(Batch& batch, pid_t pid);

// Gives the key window noted before the batch back when the batch moved it. Never fails; acts at
// most once per batch.
void restore_key(Batch& batch);

}  // namespace macos::input
