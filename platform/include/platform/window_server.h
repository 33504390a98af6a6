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

#include <nlohmann/json.hpp>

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

// The same list as the platform hands it over: a JSON array of one dictionary per window, keyed
// by the platform's names below. Optional keys are left out as the platform leaves them out
// (the name without the screen-recording permission, the sharing state when not reported);
// tests can make any entry odd (platform::world::Window::overrides). Fault "window_list".
std::optional<nlohmann::json> window_list_entries(ListOption option);

// The same dictionaries for one window (the platform's "including window" option: that window
// alone, listed or not), and for the on-screen windows in front of a window ("above window",
// front to back; empty when the window is unknown). Fault "window_list".
std::optional<nlohmann::json> window_list_entries_including(WindowNumber number);
std::optional<nlohmann::json> window_list_entries_above(WindowNumber number);

namespace key {
inline constexpr const char* NUMBER = "kCGWindowNumber";
inline constexpr const char* OWNER_PID = "kCGWindowOwnerPID";
inline constexpr const char* OWNER_NAME = "kCGWindowOwnerName";
inline constexpr const char* LAYER = "kCGWindowLayer";
inline constexpr const char* ALPHA = "kCGWindowAlpha";
inline constexpr const char* BOUNDS = "kCGWindowBounds";  // {"X", "Y", "Width", "Height"}
inline constexpr const char* IS_ON_SCREEN = "kCGWindowIsOnscreen";
inline constexpr const char* NAME = "kCGWindowName";
inline constexpr const char* SHARING_STATE = "kCGWindowSharingState";
inline constexpr const char* SESSION_ON_CONSOLE = "kCGSSessionOnConsoleKey";
inline constexpr const char* SESSION_SCREEN_LOCKED = "CGSSessionScreenIsLocked";  // present only when locked
inline constexpr const char* SESSION_USER_ID = "kCGSSessionUserIDKey";
inline constexpr const char* SESSION_USER_NAME = "kCGSSessionUserNameKey";
}  // namespace key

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
// Online displays that hold the point (left and top edges inclusive), the main display first.
std::expected<std::vector<DisplayId>, int> displays_with_point(double x, double y);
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
// The session dictionary as the platform hands it over (keys in platform::window_server::key);
// nullopt when there is no session. Fault "session".
std::optional<nlohmann::json> session_dictionary();

}  // namespace platform::window_server
