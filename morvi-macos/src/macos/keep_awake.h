// Keeping the Mac awake: the server's one display-sleep hold, and the keep-awake command
// modes that hold the Mac awake with its lid closed and give the lid setting back.
#pragma once

#include <atomic>
#include <cstdint>
#include <optional>
#include <string_view>

#include "error.h"

namespace macos::keep_awake {

inline constexpr std::string_view DISPLAY_ASSERTION_TYPE = "PreventUserIdleDisplaySleep";
inline constexpr std::string_view DISPLAY_ASSERTION_NAME = "Lumo is using this Mac's screen for computer use";
inline constexpr std::string_view IDLE_ASSERTION_TYPE = "PreventUserIdleSystemSleep";
inline constexpr std::string_view IDLE_ASSERTION_NAME = "Lumo is running a thread on this Mac";

// Set by the keep-awake mode's signal handler; never cleared.
extern std::atomic<bool> EXIT_REQUESTED;

// A power assertion at level on, or nothing when the power manager refuses it.
std::optional<std::uint32_t> create_assertion(std::string_view type, std::string_view name);

// Takes the process-wide display-sleep hold unless it is already held.
void hold_display();
// The batch form: takes the hold only while no stop came after the batch read `generation`.
void hold_display(std::uint64_t generation);
// Lets the display sleep again; nothing happens when nothing is held.
void release_display();
// Whether the display hold is taken (for diagnostics and tests).
bool display_held();

Result<void> set_clamshell_sleep_disabled(bool disabled);
// Gives clamshell sleep back unless the system itself keeps it (external display on AC power,
// or an assertion that applies on lid close).
Result<void> clear_unless_owned_by_powerd();

// `morvi-macos keep-awake`: until a signal or the parent's exit.
Result<void> run();
// `morvi-macos keep-awake --clear`.
Result<void> clear();

// Handler of SIGINT, SIGTERM and SIGHUP in the keep-awake mode: one atomic store.
void request_exit(int signal);

}  // namespace macos::keep_awake
