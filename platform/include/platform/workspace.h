// The workspace: running applications, the front application and activation.
//
// Fault names (platform/faults.h): "running_applications", "frontmost_application",
// "application", "activate", "hide". The reads cannot fail on the platform (a fail fault makes
// them answer nothing); activate and hide answer false.
#pragma once

#include <optional>
#include <string>
#include <vector>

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

}  // namespace platform::workspace
