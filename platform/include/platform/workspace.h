// The workspace: running applications, the front application and activation; the installed
// applications (the catalogue LaunchServices keeps) and opening them.
//
// Fault names (platform/faults.h): "running_applications", "frontmost_application",
// "application", "activate", "hide", "installed" (every catalogue read), "open_application".
// The reads cannot fail on the platform (a fail fault makes them answer nothing); activate and
// hide answer false; a fail fault on "open_application" makes its handler report an error.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "platform/image.h"
#include "platform/types.h"

namespace platform::workspace {

struct RunningApplication {
  pid_t pid = 0;
  std::optional<std::string> bundle_id;
  std::string name;
  std::optional<std::string> bundle_path;
  std::optional<std::string> executable_path;
  ActivationPolicy policy = ActivationPolicy::Regular;
  bool active = false;  // the front application
  bool hidden = false;
  bool terminated = false;
  std::int64_t started_ms = 0;
};

// In the workspace's order; a terminated application is left out unless the world says the
// workspace still reports it (world::Process::still_reported).
std::vector<RunningApplication> running_applications();
std::optional<RunningApplication> frontmost_application();
// The application with this pid, also a terminated one the workspace still knows.
std::optional<RunningApplication> application(pid_t pid);

// Makes the application the front one and brings its windows forward. False when it cannot
// be activated (unknown, terminated, or not an application that can be active).
bool activate(pid_t pid);
bool hide(pid_t pid);
bool unhide(pid_t pid);

// ---- installed applications ----

// An application's icon as the simulated Mac draws it: a square with rounded corners filled with
// this colour (8-bit RGBA), inside a transparent margin of a tenth of the side on every edge.
struct IconLook {
  std::uint8_t red = 128;
  std::uint8_t green = 128;
  std::uint8_t blue = 128;
  std::uint8_t alpha = 255;
  friend bool operator==(const IconLook&, const IconLook&) = default;
};

// An application bundle as the catalogue knows it.
struct InstalledApplication {
  std::string bundle_path;               // absolute, links resolved
  std::optional<std::string> bundle_id;  // a bundle may have none
  std::string name;                      // its localized name
  IconLook icon;
};

// Every installed application, in the catalogue's order.
std::vector<InstalledApplication> installed_applications();
// The bundle path of the installed application with this identifier (URLForApplicationWithBundle-
// Identifier:); none when nothing installed has it.
std::optional<std::string> url_for_bundle_identifier(std::string_view bundle_id);
// The bundle path of the installed application of that name (fullPathForApplication:); none when
// nothing installed is called so. The name may carry the ".app" suffix.
std::optional<std::string> full_path_for_application(std::string_view name);
// The bundle at a path (the path's links resolved first); none when no application is installed
// there. Its identifier may be missing.
std::optional<InstalledApplication> bundle_at(std::string_view path);
// The path with the simulated file system's symbolic links resolved, a component at a time
// (URLByResolvingSymlinksInPath); none for an empty or relative path. A path through no link comes
// back unchanged, whether or not anything is there.
std::optional<std::string> resolve_symlinks(std::string_view path);
// The running applications with this bundle identifier (runningApplicationsWithBundleIdentifier:),
// in launch order, terminated ones the workspace still reports included.
std::vector<RunningApplication> running_with_bundle_identifier(std::string_view bundle_id);

// ---- opening an application ----

// An Apple event sent with an open: class and id as four-character codes, addressed to the bundle
// identifier's process.
struct AppleEvent {
  std::uint32_t event_class = 0;  // 'aevt'
  std::uint32_t event_id = 0;     // 'oapp' (open) or 'rapp' (reopen)
  std::string target_bundle_id;
  std::int16_t return_id = -1;  // -1: generated
  std::int32_t transaction_id = 0;
  bool operator==(const AppleEvent&) const = default;
};

constexpr std::uint32_t four_char_code(const char (&code)[5]) {
  return (std::uint32_t(std::uint8_t(code[0])) << 24) | (std::uint32_t(std::uint8_t(code[1])) << 16) |
         (std::uint32_t(std::uint8_t(code[2])) << 8) | std::uint32_t(std::uint8_t(code[3]));
}

// NSWorkspaceOpenConfiguration as far as it is used.
struct OpenConfiguration {
  bool activates = true;
  bool adds_to_recent_items = true;
  std::optional<AppleEvent> apple_event;
  bool operator==(const OpenConfiguration&) const = default;
};

// The completion handler: the running application, or else the error's localized description, or
// neither. It runs on a thread of its own.
using OpenHandler = std::function<void(std::optional<RunningApplication> app, std::optional<std::string> error)>;

// openApplicationAtURL:configuration:completionHandler:. Returns at once; the open goes on as the
// installed application's launching behaviour says (platform/world.h). A path with nothing
// installed fails in the handler. An application already running is reopened: its pid is answered
// and no process starts. An application that activates itself, or a configuration that activates,
// takes the front as it starts; otherwise its windows open behind the front application's.
void open_application(std::string_view path, OpenConfiguration configuration, OpenHandler handler);

// The opens asked for so far (tests check the configuration and the Apple event of each).
struct OpenRecord {
  std::string path;
  OpenConfiguration configuration;
};
std::vector<OpenRecord> opens();
void forget_opens();

// ---- icons ----

// The Finder's icon of a file (iconForFile:): a 32-point image with 1x and 2x representations. An
// installed application's bundle shows its own icon (platform/types.h IconLook); anything else a
// plain grey one. Never fails.
std::shared_ptr<image::Image> icon_for_file(std::string_view path);

}  // namespace platform::workspace
