// The simulated accessibility's pop-up menus: how a pop-up button's menu behaves, for tests.
#pragma once

#include <optional>

#include "platform/ax.h"
#include "platform/clock.h"

namespace platform::sim::ax {

// How a pop-up button's menu behaves; the defaults are an ordinary pop-up button's.
struct PopUpKnobs {
  bool silent_open = false;   // the menu's window opens, but no "AXMenuOpened" is posted
  bool never_closes = false;  // pressing an item leaves the menu open ("AXCancel" and Escape still close it)
  std::optional<clock::Duration> late_value{};  // the pressed item's title shows this long after the press
  bool pull_down = false;     // pressing an item runs it; the button keeps its title
  // Type-selection of a Gecko application's pop-up: how many more selection moves it makes (each
  // key that moves the selection uses one); nullopt: every one.
  std::optional<int> typeahead_moves{};
  friend bool operator==(const PopUpKnobs&, const PopUpKnobs&) = default;
};
bool set_popup_knobs(pid_t pid, Token token, PopUpKnobs knobs);

}  // namespace platform::sim::ax
