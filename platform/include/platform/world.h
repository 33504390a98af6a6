// The simulated desktop's state: one World for the process, guarded by one mutex.
//
// Stand-ins read it (snapshot() or read()) and change it (change()), tests build worlds in code
// or from scenes and install() them. Every change bumps the generation and then calls the
// observers on the changing thread, outside the lock. Later parts of the simulated desktop add
// their state as members of World; keep members cheap to copy (share big immutable parts through
// shared_ptr) since snapshots copy the whole record.
#pragma once

#include <climits>
#include <cstdint>
#include <functional>
#include <map>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <type_traits>
#include <utility>
#include <vector>

#include <nlohmann/json.hpp>

#include "platform/ax_tree.h"
#include "platform/screens.h"
#include "platform/types.h"
#include "platform/workspace.h"

namespace platform::world {

// Simulated pids start here, above the largest pid Linux can hand out (2^22), so a simulated
// pid can never name a real process.
inline constexpr pid_t SIM_PID_BASE = 10'000'000;
inline bool is_simulated_pid(pid_t pid) { return pid >= SIM_PID_BASE; }

// Window levels in the order the window server stacks them (higher is in front).
namespace level {
inline constexpr int DESKTOP = INT32_MIN + 20;
inline constexpr int DESKTOP_ICON = DESKTOP + 20;  // this and below: desktop elements
inline constexpr int NORMAL = 0;
inline constexpr int FLOATING = 3;
inline constexpr int DOCK = 20;
inline constexpr int MAIN_MENU = 24;
inline constexpr int STATUS = 25;
inline constexpr int POP_UP_MENU = 101;
inline constexpr int SCREEN_SAVER = 1000;
}  // namespace level

struct Display {
  DisplayId id = 0;
  Rect bounds{};  // points
  bool main = false;
  bool online = true;
  bool builtin = false;
  bool asleep = false;
  double scale = 2.0;  // pixels per point
  friend bool operator==(const Display&, const Display&) = default;
};

struct Session {
  bool exists = true;  // false: no window-server session at all
  bool on_console = true;
  bool locked = false;
  std::uint32_t user_id = 501;
  std::string user_name = "person";
  // Merged into the session dictionary (not the typed form): a key set to null is removed, so
  // tests can make a key absent or give it an odd type.
  nlohmann::json overrides{};
  friend bool operator==(const Session&, const Session&) = default;
};

// What an application does with a key down or mouse down it gets (on any route): nothing more,
// bring itself to the front, or order in a window "Panel" in front of the front application's
// window (the first such input only).
enum class OnInput : std::uint8_t { None, Activate, Panel };

// What an application does when its Quit command is pressed: ends a moment later, puts a save
// sheet on its front window and stays, or does nothing.
enum class OnQuit : std::uint8_t { Exit, Sheet, Ignore };

// A process of the simulated Mac; `app` marks those the workspace lists as running applications.
// A mapped memory region of a process, as the region read reports it.
struct Region {
  std::uint64_t address = 0;
  std::uint64_t size = 0;
  std::string path{};  // raw bytes of the mapped file's path (need not be UTF-8); empty: anonymous
  friend bool operator==(const Region&, const Region&) = default;
};

struct Process {
  pid_t pid = 0;
  std::int64_t started_ms = 0;  // start time, milliseconds since the Unix epoch
  std::string name{};
  std::string bundle_id{};    // empty: none
  std::string bundle_path{};  // empty: none
  std::string executable_path{};
  ActivationPolicy policy = ActivationPolicy::Regular;
  bool app = true;
  bool hidden = false;
  bool terminated = false;
  bool still_reported = false;  // terminated, yet the workspace still lists it
  OnInput on_input = OnInput::None;
  bool panel_shown = false;     // OnInput::Panel has ordered its panel in
  pid_t responsible = 0;        // a service process's host (the process responsible for it); 0: itself
  OnQuit on_quit = OnQuit::Exit;
  bool ignores_sigterm = false;
  std::uint64_t quitting = 0;  // the exit a pressed Quit command has scheduled; 0: none
  // Command-V inserts the pasteboard's text into the focused field this long after the key; none:
  // the application never pastes.
  std::optional<std::int64_t> paste_ms = 0;
  // The window server orders the application's windows in this long after it is asked to (an
  // activation, a raise); 0: at once.
  std::int64_t order_late_ms = 0;
  std::vector<Region> regions{};  // memory regions, sorted by address, none overlapping another
  bool regions_unreadable = false;  // the region read fails for this process
  friend bool operator==(const Process&, const Process&) = default;
};

struct Window {
  WindowNumber number = 0;
  pid_t owner = 0;
  Rect bounds{};
  int layer = level::NORMAL;
  double alpha = 1.0;
  bool on_screen = true;  // ordered in; a hidden owner hides it as well
  std::string title{};
  std::optional<Sharing> sharing = Sharing::ReadOnly;  // nullopt: not reported
  bool hit_through = false;  // accessibility hit tests pass through it to the windows below
  // Applied to the window's entry in the dictionary form of the window list: an object's keys
  // are merged (null removes a key); any other non-null value replaces the entry (a list entry
  // that is not a dictionary).
  nlohmann::json overrides{};
  friend bool operator==(const Window&, const Window&) = default;
};

// How an application window takes frame writes through accessibility ("AXPosition", "AXSize").
struct FrameWrites {
  clock::Duration delay{};  // a written position or size lands this long after the write
  double min_width = 400;   // sizes below these are raised to them
  double min_height = 400;
  bool resizable = true;  // false: "AXSize" is not settable
  std::int32_t error = 0;  // nonzero: every position and size write answers this status
  friend bool operator==(const FrameWrites&, const FrameWrites&) = default;
};

struct Permissions {
  bool accessibility = true;
  bool screen_recording = true;
  bool listen_event = true;  // listen-only event access
  friend bool operator==(const Permissions&, const Permissions&) = default;
};

// A point in global points (origin top left of the main display, y down).
struct Point {
  double x = 0;
  double y = 0;
  friend bool operator==(const Point&, const Point&) = default;
};

// One item of the general pasteboard: its types in order, each with its bytes, or none for a type
// the item promises but cannot give.
struct PasteboardItem {
  std::vector<std::pair<std::string, std::optional<std::vector<std::uint8_t>>>> types;
  friend bool operator==(const PasteboardItem&, const PasteboardItem&) = default;
};

// Another process that writes to the pasteboard (clears it and writes its items) right after the
// `at`-th call named `call` from now, before that call answers. Calls are named after
// platform/pasteboard.h ("change_count", "items", "types", "data_for_type", "clear_contents",
// "set_string", "string_for_type", "new_item", "set_data", "write_objects"), and "paste" is an
// application reading the pasteboard for Command-V.
struct PasteboardWriter {
  std::string call;
  int at = 1;
  std::vector<PasteboardItem> items;
  friend bool operator==(const PasteboardWriter&, const PasteboardWriter&) = default;
};

// The general pasteboard. The change count grows with every clear and write, as the platform's does.
struct Pasteboard {
  std::int64_t change_count = 0;
  std::vector<PasteboardItem> items;
  std::vector<PasteboardWriter> writers;
  // Answered by string_for_type in place of what the pasteboard holds (a reader that sees another
  // string); the change count does not move.
  std::optional<std::string> read_back;
  friend bool operator==(const Pasteboard&, const Pasteboard&) = default;
};

// The text a reader of "public.utf8-plain-text" gets: that type's bytes in the first item that has
// it; none when no item has it or it holds no data.
std::optional<std::string> plain_text(const Pasteboard& board);
// One item holding the text as "public.utf8-plain-text", as a copy of plain text makes.
PasteboardItem text_item(std::string_view text);
// What a process copying does: the items replace the pasteboard's, the change count moves.
std::int64_t copy_to(Pasteboard& board, std::vector<PasteboardItem> items);

// Mouse buttons (0 left, 1 right, 2 middle) and key codes that went down on any route and have not
// come up yet, in the order they went down.
struct Held {
  std::vector<int> buttons;
  std::vector<int> keys;
  friend bool operator==(const Held&, const Held&) = default;
};

// How an installed application behaves when the workspace opens it. Delays count from the open,
// on platform::clock.
struct Launching {
  std::int64_t start_ms = 0;                 // its process appears (new pid and start time)
  std::optional<std::int64_t> handler_ms{0};  // the completion handler runs; none: never
  std::string handler_error{};               // non-empty: the open fails (no process) with this error
  std::optional<std::int64_t> window_ms{};   // its first window appears after the start; none: never
  bool activates = false;                    // takes the front itself as it starts
  friend bool operator==(const Launching&, const Launching&) = default;
};

// An application bundle installed on the simulated Mac, running or not.
struct Installed {
  std::string bundle_path{};  // absolute; the catalogue's own path (links resolved)
  std::string bundle_id{};    // empty: the bundle has none
  std::string name{};
  ActivationPolicy policy = ActivationPolicy::Regular;
  workspace::IconLook icon{};
  Launching launching{};
  std::string window_title{};  // the first window's title and frame, when it opens one
  Rect window_bounds{};
  // Accessibility of a launched instance, in the scene's form (platform/sim/ax/scene_tree.h):
  // the first window's "tree" and the application's "menu_bar" (null: none).
  nlohmann::json window_tree{};
  nlohmann::json menu_bar{};
  friend bool operator==(const Installed&, const Installed&) = default;
};

// A left press that went to a pressable element: the release with the same click state on the
// same element presses it.
struct PendingClick {
  pid_t pid = 0;
  WindowNumber window = 0;
  ax_tree::Token token = 0;
  std::int64_t click_state = 0;
  friend bool operator==(const PendingClick&, const PendingClick&) = default;
};

// A button pressed on the global stream belongs to the window it went down in until it comes up:
// the drags and the release made with it go there, wherever the pointer is.
struct Grab {
  pid_t pid = 0;
  WindowNumber window = 0;
  int button = 0;  // 0 left, 1 right, 2 middle
  ax_tree::Token token = 0;  // the element pressed, 0 for none
  std::int64_t anchor = 0;   // in a text area: the caret the press put down
  friend bool operator==(const Grab&, const Grab&) = default;
};

struct World {
  OsVersion os;
  std::vector<Display> displays;
  Session session;
  std::vector<Process> processes;
  std::vector<Window> windows;  // front to back; higher layers always before lower ones
  pid_t front = 0;              // the front application, 0 for none
  Permissions permissions;
  ax_tree::Trees accessibility;  // per application pid (platform/ax_tree.h)
  Point pointer;  // the person's pointer; scenes start it at the main display's centre
  bool cursor_visible = true;
  std::optional<clock::Instant> cursor_hidden_until;  // hidden until then, whatever cursor_visible says
  Held held;
  std::optional<PendingClick> pending_click;
  std::optional<Grab> grab;
  Pasteboard pasteboard;
  // The person's global preferences by name: numbers and strings (other kinds read as missing).
  std::map<std::string, nlohmann::json, std::less<>> preferences;
  // Names of the private window-server framework (platform/skylight.h) this desktop lacks.
  std::vector<std::string> skylight_missing;
  // Windows whose ordering-in the window server reports (platform/skylight.h), and those ordered in
  // since the window server last looked.
  std::vector<WindowNumber> order_watched;
  std::vector<WindowNumber> ordered_in;
  // Installed applications in the catalogue's order, and the file system's symbolic links
  // (link path to target) the workspace resolves.
  std::vector<Installed> installed;
  std::map<std::string, std::string, std::less<>> links;
  // The regular files of the file system that the platform layer answers for (absolute paths): the
  // files the scene lists inside application bundles.
  std::set<std::string, std::less<>> files;
  // Per window; a window without an entry takes the defaults.
  std::map<WindowNumber, FrameWrites> frame_writes;
  // The person's display settings (platform/screens.h).
  bool reduce_motion = false;
  screens::Appearance appearance = screens::Appearance::Light;
  pid_t next_pid = SIM_PID_BASE + 100;
  WindowNumber next_window = 1000;
  std::int64_t next_started_ms = 1'765'000'000'000;
};

// ---- the process's world ----

// Loads the world on first use: the scene named by MORVI_SIM_SCENE, else the built-in default.
// Returns the scene's refusal. Any later access after a refused load writes the message to
// standard error and ends the process with status 1, since there is no desktop to serve.
std::optional<std::string> load();
// Replaces the process's world (tests; reloading a scene).
void install(World w);
// Puts the built-in default scene back (tests' fixtures).
void reset();

// How many worlds were installed so far: work scheduled against one world (a launch going on)
// compares it to drop itself once that world is replaced.
std::uint64_t installs();

World snapshot();
std::uint64_t generation();

namespace detail {
std::unique_lock<std::mutex> lock_world(World*& out);
void changed();
}  // namespace detail

// Runs `f(const World&)` under the lock and returns what it returns. `f` must not call back
// into the process's world (the lock is not recursive); the operations on a World& below are
// fine.
template <typename F>
auto read(F&& f) {
  World* w = nullptr;
  auto lock = detail::lock_world(w);
  return f(static_cast<const World&>(*w));
}

// Runs `f(World&)` under the lock, then tells the observers. Returns what `f` returns.
template <typename F>
auto change(F&& f) {
  using R = decltype(f(std::declval<World&>()));
  if constexpr (std::is_void_v<R>) {
    {
      World* w = nullptr;
      auto lock = detail::lock_world(w);
      f(*w);
    }
    detail::changed();
  } else {
    std::optional<R> r;
    {
      World* w = nullptr;
      auto lock = detail::lock_world(w);
      r.emplace(f(*w));
    }
    detail::changed();
    return std::move(*r);
  }
}

// Observers run after every change (install() included), on the changing thread, outside the
// lock; they may read the world (a change made from an observer calls the observers again).
// A change already under way may still call an observer once after remove_observer() returns.
int add_observer(std::function<void()> observer);
void remove_observer(int id);

// ---- operations on a world (use inside change(), or on a world being built) ----

Process* find_process(World& w, pid_t pid);
const Process* find_process(const World& w, pid_t pid);
Window* find_window(World& w, WindowNumber number);
const Window* find_window(const World& w, WindowNumber number);
const Display* main_display(const World& w);
// The installed application with this bundle path (compared as given, links not resolved).
const Installed* find_installed(const World& w, std::string_view bundle_path);

// Adds a process; pid 0 takes the next simulated pid, started_ms 0 the next start time.
pid_t add_process(World& w, Process p);
// Adds a window in front of its layer; number 0 takes the next number.
WindowNumber add_window(World& w, Window win);
// The next window number no window of the world holds; taken.
WindowNumber next_window_number(World& w);

// Window order. Each returns false when the window is unknown.
// In front of its layer, ordered in; for an application that orders in late, that happens later on
// a thread of its own (unless the world was replaced meanwhile).
bool bring_to_front(World& w, WindowNumber number);
bool order_out(World& w, WindowNumber number);       // off screen, keeps its place
bool set_bounds(World& w, WindowNumber number, const Rect& bounds);
bool close_window(World& w, WindowNumber number);  // gone from the list
// How the window takes frame writes through accessibility from now on.
bool set_frame_writes(World& w, WindowNumber number, FrameWrites writes);
// The window's frame-write settings (the defaults for a window without any).
FrameWrites frame_writes(const World& w, WindowNumber number);

// Makes `pid` the front application: unhides it and brings its windows, in their order, in
// front of the other windows of their layers. False for an unknown or terminated process.
bool activate(World& w, pid_t pid);
bool set_hidden(World& w, pid_t pid, bool hidden);
// Ends a process: marks it terminated, closes its windows, and when it was in front the owner
// of the frontmost remaining window of a regular application takes the front.
bool terminate(World& w, pid_t pid);

// Whether the window server shows the window (ordered in and its owner neither hidden nor gone).
bool effectively_on_screen(const World& w, const Window& win);

}  // namespace platform::world
