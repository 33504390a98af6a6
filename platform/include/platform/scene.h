// Scenes: a simulated desktop described in JSON.
//
//   {
//     "os": {"major": 14, "minor": 5, "patch": 0},
//     "session": {"exists": true, "on_console": true, "locked": false, "user_id": 501, "user_name": "person"},
//     "permissions": {"accessibility": true, "screen_recording": true, "listen_event": true},
//     "displays": [{"id": 1, "bounds": [0, 0, 1512, 982], "main": true, "builtin": true,
//                   "online": true, "asleep": false, "scale": 2}],
//     "applications": [{"name": "Notes", "bundle_id": "com.example.notes",
//                       "bundle_path": "/Applications/Notes.app", "executable_path": "...",
//                       "policy": "regular" | "accessory" | "prohibited", "hidden": false,
//                       "pid": 10000001, "started_ms": 1765000000000, "app": true}],
//     "windows": [{"owner": "com.example.notes", "number": 1001, "title": "Groceries",
//                  "bounds": [100, 80, 600, 400], "layer": 0, "alpha": 1, "on_screen": true,
//                  "sharing": "none" | "read_only" | "read_write" | null}],
//     "front": "com.example.notes",
//     "installed": [{"name": "Calculator", "bundle_id": "com.apple.calculator",
//                    "bundle_path": "/System/Applications/Calculator.app", "policy": "regular",
//                    "icon": [r, g, b] or [r, g, b, a], "start_ms": 50, "handler_ms": 80 or null,
//                    "handler_error": "...", "activates": false, "window_ms": 200 or null,
//                    "window": {"title": "Calculator", "bounds": [...], "tree": {...}}, "menu_bar": [...]}],
//     "links": {"/Applications/Calc.app": "/System/Applications/Calculator.app"},
//     "preferences": {"InitialKeyRepeat": 25, "KeyRepeat": 6},
//     "skylight_missing": ["SLSNewConnection"]
//   }
//
// Applications may add "menu_bar", "children" and "extras_menu_bar", and windows "tree": their
// accessibility trees, in the form platform/sim/ax/scene_tree.h describes. An application with a
// bundle path is installed too, with its "icon" (absent: a colour made from its bundle path).
//
// "installed" lists applications installed but not running, with how they launch (platform/world.h:
// Launching; delays in milliseconds, null for never; "handler_ms" absent is 0, "window_ms" absent
// is never); "window" and "menu_bar" are what a launched instance shows. "links" are the file
// system's symbolic links, which the workspace resolves.
//
// An application with a bundle path may list "bundle_files": regular files inside its bundle, as
// relative paths ("Contents/MacOS/XUL"), which platform/files.h answers for.
// Applications may also list their memory "regions" ([{"address": 4096, "size": 16384, "path":
// "/usr/lib/dyld"}, ...], "path_bytes" for a path that is not UTF-8; platform/process.h:
// region_info) and set "regions_unreadable".
//
// "preferences" holds the person's global preferences (numbers and strings); "skylight_missing" names
// the private window-server symbols that desktop lacks (platform/skylight.h).
//
// Every member but "displays" is optional. Windows are listed front to back (a window's "owner"
// is a bundle identifier or, failing that, an application name); higher layers are moved in
// front. Unknown keys are refused so that a misspelt key never passes silently.
#pragma once

#include <expected>
#include <string>
#include <string_view>

#include "platform/world.h"

namespace platform::scene {

// The environment variable that names a scene file to use instead of the built-in one.
inline constexpr const char* ENV = "MORVI_SIM_SCENE";

// The refusal names the file, the place (a JSON pointer, or the line and column of a syntax
// error) and what is wrong: "scenes/x.json: /windows/2/owner: no application \"com.x\"".
std::expected<world::World, std::string> parse(std::string_view text, std::string_view file);
std::expected<world::World, std::string> load_file(const std::string& path);

// The built-in desktop (platform/scenes/default.json, compiled in).
std::string_view default_text();
world::World default_world();

}  // namespace platform::scene
