#include "ipc/handlers.h"

#include "macos/apps/apps.h"
#include "macos/apps/icon.h"
#include "macos/apps/launch.h"
#include "macos/apps/quit.h"
#include "macos/capture/streams.h"
#include "macos/input/launch_watch.h"
#include "macos/observe.h"
#include "macos/run_actions.h"
#include "macos/stream/mint_token.h"
#include "macos/stream/target.h"
#include "macos/wait_change.h"

namespace ipc {

Handlers default_handlers() {
  Handlers h;
  h.apps = [] { return macos::apps(); };
  h.icon = [](const std::string& bundle_identifier) { return macos::icon::icon(bundle_identifier); };
  h.launch_begin = macos::launch::begin;
  h.app_after_launch = [](std::int32_t pid) -> Result<std::optional<nlohmann::json>> {
    auto app = macos::launch::app_after_launch(pid);
    if (!app) return std::unexpected(std::move(app.error()));
    if (!*app) return std::nullopt;
    return std::optional<nlohmann::json>(model::to_json(**app));
  };
  h.icon_cached = [](const std::string& bundle_identifier) { return macos::icon::cached(bundle_identifier); };
  h.mint_token = [](const nlohmann::json& params) -> Result<nlohmann::json> {
    auto target = macos::stream::window::target(params);
    if (!target) return std::unexpected(std::move(target.error()));
    return macos::stream::mint_token(*target);
  };
  h.stop_captures = [] { macos::capture::stop_all(); };
  h.launch_watch = [](const std::string& query, std::weak_ptr<std::atomic<bool>> progress) {
    macos::input::watch_launch_of(query, progress);
  };
  h.launch_finish = [](macos::launch::BegunPtr begun) { return macos::launch::finish(begun); };
  // The permit stays held until the quit returns.
  h.quit = [](std::int32_t pid, ObservationHolder) { return macos::quit::quit(pid); };
  h.observe = macos::observe;
  h.wait_change = [](model::WaitChangeParams params) { return macos::wait_change(params); };
  h.run_actions = macos::run_actions;
  return h;
}

}  // namespace ipc
