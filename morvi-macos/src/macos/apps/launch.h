// Launching applications: the params of the `launch` method, the application look-ups it shares
// with the application list and the launch watch, and its two halves: `begin` asks the workspace
// to open the application (main thread), `finish` waits for the process and, when asked, its
// first window (a blocking thread).
#pragma once

#include <chrono>
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <variant>

#include <nlohmann/json.hpp>

#include "error.h"
#include "model/app.h"
#include "params/params.h"
#include "platform/workspace.h"

namespace macos::launch {

struct LaunchParams {
  std::string bundle_identifier;  // "bundleIdentifier": a bundle identifier, an absolute path or a name
  bool wait_for_window = false;   // "waitForWindow"
};

params::Read<LaunchParams> read_params(const nlohmann::json& value);

// What the completion handler leaves for `finish`: nothing yet, the launched pid, or an error text.
struct Pending {
  std::mutex mutex;
  std::variant<std::monostate, std::int32_t, std::string> value;
};

// A launch that `begin` started and `finish` waits for.
struct Begun {
  std::string path;  // the bundle path, links resolved
  std::optional<std::string> bundle_identifier;
  std::shared_ptr<Pending> pending;  // shared with the completion handler
  bool was_running = false;          // an instance ran before the open
  bool wait_for_window = false;
};
using BegunPtr = std::shared_ptr<Begun>;

struct Launched {
  std::optional<std::string> bundle_identifier;
  std::optional<std::string> name;
  std::int32_t pid = 0;
  bool launched = false;  // a new process was started
};

inline constexpr std::chrono::seconds LAUNCH_DEADLINE{60};
inline constexpr std::chrono::seconds WINDOW_DEADLINE{8};
inline constexpr std::chrono::milliseconds POLL{100};

// The application URL (as its path) a query names: a path as given when it begins with "/", else
// the installed application with that bundle identifier, else with that name; else bad_params.
Result<std::string> application_url(std::string_view query);
// The identity of the application a query names: its bundle identifier, else its bundle path.
Result<std::string> bundle(std::string_view query);
// The first running, not terminated instance: by bundle identifier when there is one, else the
// application whose bundle path is `path` byte for byte.
std::optional<platform::workspace::RunningApplication> running(const std::optional<std::string>& bundle_identifier,
                                                               std::string_view path);

// Opens the application without activating it and answers at once. Main thread.
Result<BegunPtr> begin(const LaunchParams& params);
// Waits up to 60 s for the pid, then (when asked) up to 8 s for a window. Blocking thread.
Result<Launched> finish(const BegunPtr& begun);
// The application list's record of that pid, if it has one. Main thread.
Result<std::optional<model::App>> app_after_launch(std::int32_t pid);

}  // namespace macos::launch
