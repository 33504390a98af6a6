// The window server: the window list, displays and the console session.
//
// Fault names (platform/faults.h): "window_list", "displays" (every display query),
// "session". A failing window list answers nothing (the platform's NULL); a failing display
// list answers the given error; a failing session answers no session.
#pragma once

#include <expected>
#include <optional>
#include <string>
#include <vector>

#include "platform/types.h"

namespace platform::window_server {

enum class ListOption {
  OnScreenOnly,  // on-screen windows, desktop elements excluded
  All,           // every window, ordered out ones and desktop elements included
};

// One entry of the window list, front to back.
struct WindowInfo {
  WindowNumber number = 0;
  pid_t owner_pid = 0;
  std::string owner_name;
  Rect bounds;
  int layer = 0;
  double alpha = 1.0;
  bool on_screen = false;
  // The title is only reported with the screen-recording permission, as on the platform.
  std::optional<std::string> name;
  std::optional<Sharing> sharing;  // nullopt: the window server did not report it
};

// A fresh copy of the list; never cached. Fails with no list at all.
std::optional<std::vector<WindowInfo>> window_list(ListOption option);

enum class LevelKey { Desktop, DesktopIcon, Normal, Floating, Dock, MainMenu, Status, PopUpMenu, ScreenSaver };
int window_level(LevelKey key);

// Displays. Error values are the platform's error numbers (nonzero).
struct DisplayInfo {
  DisplayId id = 0;
  Rect bounds;  // points
  bool main = false;
  bool online = true;
  bool active = true;  // online and not asleep
  bool builtin = false;
  bool asleep = false;
  double scale = 2.0;
};

DisplayId main_display();  // 0 when there is none
std::optional<DisplayInfo> display(DisplayId id);
std::optional<Rect> display_bounds(DisplayId id);
bool display_is_asleep(DisplayId id);
bool display_is_builtin(DisplayId id);
std::expected<std::vector<DisplayId>, int> active_displays();
std::expected<std::vector<DisplayId>, int> online_displays();
// Online displays that intersect `rect`.
std::expected<std::vector<DisplayId>, int> displays_with_rect(const Rect& rect);

// The console session; nullopt when there is no window-server session.
struct SessionInfo {
  bool on_console = true;
  bool locked = false;
  std::uint32_t user_id = 0;
  std::string user_name;
};
std::optional<SessionInfo> session();

}  // namespace platform::window_server
