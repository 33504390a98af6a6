// Picking an option of a pop-up button through accessibility: the menu path, which opens the menu,
// presses the option and makes sure no menu is left open after a failure, and the type-select path
// of Gecko applications, which open no menu for a background window. Also submitting a value
// written to a text field. Everything runs on the batch's thread.
#pragma once

#include <sys/types.h>

#include <cstddef>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <nlohmann/json.hpp>

#include "error.h"
#include "macos/ax/live.h"
#include "macos/ax/notifications.h"
#include "macos/input/aiming.h"
#include "macos/input/option_lists.h"
#include "macos/input/runner.h"
#include "platform/clock.h"

namespace macos::input::popup {

// What one pick keeps while it runs.
struct Pick {
  pid_t pid = 0;
  ax::Notifications observer;
  std::vector<std::pair<std::string, error::Error>> refused;  // application registrations, in order
  std::vector<std::uint32_t> pre_press_menus;
  bool pressed = false;
  std::optional<ax::Live> menu;
};

// The option of the pop-up button titled `text` becomes its value.
Result<void> pick_option(Batch& batch, const ax::Live& button, std::string_view text);
// Opens the menu, presses the option, waits for the menu to close and the value to show.
Result<void> menu_option(Batch& batch, const ax::Live& button, std::string_view text, Pick& pick);
// After a failure: closes a menu left open; a note on what happened.
std::string close_menu(Batch& batch, const ax::Live& button, Pick& pick);
// Type-select for a Gecko application in the background.
Result<void> type_option(Batch& batch, const ax::Live& button, Pick& pick, const std::string& current, std::string_view text);
// Waits for n selection changes of the button's hidden menu: the menu of the last, none when fewer came.
Result<std::optional<ax::Live>> selection_changes(Batch& batch, ax::Notifications& observer, const ax::Live& button, std::size_t n);
// Home, then the first letter of the target as often as options before it share it.
Result<void> walk_to(Batch& batch, const ax::Live& button, ax::Notifications& observer, const std::vector<Choice>& choices,
                     std::size_t from, std::size_t to, std::string_view text);
// Walks back to the start option; a note on how that went.
std::string restore(Batch& batch, const ax::Live& button, ax::Notifications& observer, const std::vector<Choice>& choices,
                    std::size_t from, std::size_t start, const std::string& start_value);
// The button's value as messages show it; none when it cannot be read (a stop cut the read).
std::optional<std::string> shown_value(const ax::Live& button);
// Firefox answered fewer keys than expected.
error::Error gecko_failure(const ax::Live& button, std::string_view text);
// Waits up to `duration` for a notification whose name `wanted` accepts, checking between slices.
Result<bool> await_note(Batch& batch, ax::Notifications& observer, platform::clock::Duration duration,
                        const std::function<bool(std::string_view)>& wanted);
// Whether the application is a Gecko one: the folder of its executable holds a regular file "XUL".
bool gecko(pid_t pid);

// Waits until the field reads back the value, then presses Return.
Result<void> submit_value(Batch& batch, const ax::Live& element, const nlohmann::json& value);

}  // namespace macos::input::popup
