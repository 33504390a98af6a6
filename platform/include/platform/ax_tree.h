// The accessibility state of the simulated desktop: each application's tree of elements, kept in
// the world (World::accessibility) and read and changed by the simulated accessibility
// (platform/sim/ax). Trees are shared between snapshots and copied when changed.
#pragma once

#include <sys/types.h>

#include <cstdint>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "platform/ax.h"
#include "platform/ax_popups.h"
#include "platform/clock.h"
#include "platform/types.h"

namespace platform::ax_tree {

using Token = sim::ax::Token;
inline constexpr Token APP = sim::ax::APP;

struct Element {
  Token token = 0;
  Token parent = 0;  // APP for top-level elements; 0 for the application element itself
  // Attributes held as values ("AXRole", "AXTitle", "AXValue", "AXEnabled", ...); the others
  // ("AXParent", "AXChildren", "AXPosition", ...) are worked out from the rest of the state.
  std::map<std::string, ax::Ref, std::less<>> attributes;
  // Relative to the origin of the window the element is drawn in; global when it is in none.
  // An element drawn as a window of its own (`window`) takes that window's bounds instead.
  std::optional<Rect> frame;
  WindowNumber window = 0;  // drawn as this window: a window's element, a sheet or panel, a menu
  std::vector<std::string> actions;
  std::vector<std::string> settable;
  std::optional<bool> searchable;
  std::vector<Token> children;
  Token menu = 0;       // a pop-up button's menu while closed (kept out of the tree)
  Token open_menu = 0;  // the menu shown while open (new elements each time)
  std::map<std::string, sim::ax::Knob, std::less<>> knobs;
  sim::ax::PopUpKnobs popup{};  // a pop-up button's
  // A Gecko pop-up button's type-select: the characters typed so far (lower-cased) and when the
  // last one came; a pause of a second starts a new search.
  std::u32string typed{};
  clock::Instant typed_at{};
};

struct App {
  std::map<Token, Element> elements;  // the application element (APP) included
  Token menu_bar = 0;
  Token extras_menu_bar = 0;
  Token focus = 0;  // the element holding the keyboard focus
  Token main = 0;   // the main (and focused) window; 0: the frontmost of the application's windows
  Token resigned = 0;  // a window that resigned being key (the application then has no key window)
  Token focus_pending = 0;  // a window a focus record named: made key when the next press goes into it
  std::map<Token, Token> window_focus;  // the element each window last held the focus on
  Token next_token = APP + 1;
  sim::ax::Behaviour behaviour;
  sim::ax::AppKnobs knobs;
  bool enabled = false;  // "AXManualAccessibility" or "AXEnhancedUserInterface" was set
  clock::Instant enabled_at{};
};

using Trees = std::map<pid_t, std::shared_ptr<const App>>;

}  // namespace platform::ax_tree
