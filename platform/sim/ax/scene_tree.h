// The accessibility keys of a scene: a window's "tree", an application's "menu_bar", "children"
// and "extras_menu_bar", each made of elements:
//
//   {"role": "AXButton", "subrole": "...", "title": "...", "description": "...", "identifier": "...",
//    "value": "text" | 1.5 | true, "frame": [x, y, w, h] (global points), "enabled": true,
//    "focused": true, "selected": false, "actions": ["AXPress"], "settable": ["AXValue"],
//    "visible_range": [location, length], "window": 1234, "searchable": false, "children": [...],
//    "attributes": {"AXMenuItemCmdChar": "Q", "AXMenuItemCmdModifiers": 0}}
//
// "attributes" stores further values (strings, numbers, booleans) under their platform names.
// Only "role" is required (a window's tree defaults it to "AXWindow", and its "title" and
// "frame" to the window's own). "window" names the window an element is drawn in when that is a
// window of its own (a sheet or a panel); that window's "tree" is null. A pop-up button's "AXMenu"
// child is its menu, shown (as new elements in a pop-up menu window) only while open.
//
// A "children" list may also hold a repetition, so that long lists stay short in the scene:
//
//   {"repeat": 40, "step": [0, 20], "element": {...}}
//
// gives 40 copies of the element; in copy i (from 1) every "{i}" in its texts becomes i and every
// frame in it is moved by (i - 1) times the step.
#pragma once

#include <expected>
#include <optional>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "platform/world.h"

namespace platform::ax_tree {

struct Refusal {
  std::string place;  // a JSON pointer
  std::string what;
};

// Reads the accessibility keys once the scene's applications and windows are in the world;
// `numbers` holds the number of each of the scene's windows in the scene's order. Every
// application gets its tree, and every window of one its element (an empty AXWindow when the
// scene gives no "tree").
std::optional<Refusal> read_scene(const nlohmann::json& root, const std::vector<WindowNumber>& numbers,
                                  world::World& w);

// One element in the scene's form, added as the last child of `parent`.
std::expected<Token, Refusal> add_element(world::World& w, pid_t pid, Token parent, const nlohmann::json& element);

// The tree of an application that started after the scene was read (a launch), with its menu bar
// in the scene's form (null: none); replaces any tree the pid had.
std::optional<Refusal> add_application(world::World& w, pid_t pid, const nlohmann::json& menu_bar);
// The element of a window added after the scene was read: its "tree" in the scene's form, or null
// for an empty AXWindow.
std::optional<Refusal> add_window_element(world::World& w, WindowNumber number, const nlohmann::json& tree);

// Gives every application of a world built in code a tree with its windows as empty AXWindows
// (tests that build worlds without a scene).
void populate(world::World& w);

}  // namespace platform::ax_tree
