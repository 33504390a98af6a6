#include "macos/apps/launch.h"

#include <algorithm>
#include <utility>

#include <fmt/format.h>

#include "ipc/main_job.h"
#include "macos/apps/apps.h"
#include "macos/apps/bundle_path.h"
#include "macos/ax/windows.h"
#include "macos/trace.h"
#include "platform/clock.h"
#include "platform/run_loop.h"

namespace macos::launch {

namespace ws = platform::workspace;

namespace {

error::Error no_file_path(std::string_view query) {
  return error::Error(error::Code::BadParams, fmt::format("Application {} has no file path", query));
}

// The pid, the error text, or nothing, taken out of the slot.
std::variant<std::monostate, std::int32_t, std::string> take(Pending& pending) {
  std::lock_guard lock(pending.mutex);
  return std::exchange(pending.value, std::monostate{});
}

}  // namespace

Result<std::string> application_url(std::string_view query) {
  if (query.starts_with('/')) return std::string(query);
  if (auto path = ws::url_for_bundle_identifier(query)) return *path;
  if (auto path = ws::full_path_for_application(query)) return *path;
  return fail(error::Code::BadParams, fmt::format("No installed application matches {}", query));
}

Result<std::string> bundle(std::string_view query) {
  auto url = application_url(query);
  if (!url) return std::unexpected(std::move(url.error()));
  if (auto found = ws::bundle_at(*url); found && found->bundle_id) return *found->bundle_id;
  if (auto path = bundle_path(*url)) return *path;
  return std::unexpected(no_file_path(query));
}

std::optional<ws::RunningApplication> running(const std::optional<std::string>& bundle_identifier,
                                              std::string_view path) {
  if (bundle_identifier) {
    for (auto& app : ws::running_with_bundle_identifier(*bundle_identifier))
      if (!app.terminated) return app;
    return std::nullopt;
  }
  for (auto& app : ws::running_applications()) {
    if (app.terminated || !app.bundle_path) continue;
    if (bundle_path(*app.bundle_path) == path) return app;
  }
  return std::nullopt;
}

Result<BegunPtr> begin(const LaunchParams& params) {
  if (!platform::is_main_thread()) return fail(error::Code::Internal, std::string(ipc::OFF_MAIN_THREAD));
  const auto& query = params.bundle_identifier;
  auto url = application_url(query);
  if (!url) return std::unexpected(std::move(url.error()));
  std::optional<std::string> identifier;
  if (auto found = ws::bundle_at(*url)) identifier = found->bundle_id;
  auto path = bundle_path(*url);
  if (!path) return std::unexpected(no_file_path(query));

  auto begun = std::make_shared<Begun>();
  begun->path = std::move(*path);
  begun->bundle_identifier = identifier;
  begun->was_running = running(identifier, begun->path).has_value();
  begun->wait_for_window = params.wait_for_window;
  begun->pending = std::make_shared<Pending>();

  ws::OpenConfiguration config;
  config.activates = false;
  config.adds_to_recent_items = false;
  if (identifier) {
    config.apple_event = ws::AppleEvent{ws::four_char_code("aevt"),
                                        ws::four_char_code(begun->was_running ? "rapp" : "oapp"), *identifier, -1, 0};
  }
  trace::line("launch: open {} (running {})", begun->path, begun->was_running);
  ws::open_application(*url, std::move(config),
                       [slot = begun->pending](std::optional<ws::RunningApplication> app, std::optional<std::string> error) {
                         std::lock_guard lock(slot->mutex);
                         if (app) {
                           slot->value = std::int32_t{app->pid};
                         } else {
                           slot->value = error.value_or("LaunchServices reported no application");
                         }
                       });
  return begun;
}

Result<Launched> finish(const BegunPtr& begun) {
  namespace clock = platform::clock;
  std::int32_t pid = 0;
  const auto deadline = clock::now() + LAUNCH_DEADLINE;
  for (;;) {
    auto taken = take(*begun->pending);
    if (auto* got = std::get_if<std::int32_t>(&taken)) {
      pid = *got;
      break;
    }
    if (auto* error = std::get_if<std::string>(&taken)) {
      return fail(error::Code::InjectionFailed, fmt::format("LaunchServices could not open the application: {}", *error));
    }
    // A new process counts as soon as it runs; a reopened one only by the handler's answer.
    if (!begun->was_running) {
      if (auto app = running(begun->bundle_identifier, begun->path)) {
        pid = app->pid;
        break;
      }
    }
    if (clock::now() >= deadline) return fail(error::Code::Timeout, "The application did not finish launching within 60 s");
    clock::sleep_for(POLL);
  }

  if (begun->wait_for_window) {
    const auto window_deadline = clock::now() + WINDOW_DEADLINE;
    for (;;) {
      auto listed = windows::on_screen();
      if (!listed) return std::unexpected(std::move(listed.error()));
      const bool shown =
          std::any_of(listed->begin(), listed->end(), [&](const windows::WindowInfo& w) { return w.pid == pid; });
      if (shown || clock::now() >= window_deadline) break;
      clock::sleep_for(POLL);
    }
  }

  Launched out;
  out.bundle_identifier = begun->bundle_identifier;
  if (auto app = ws::application(pid); app && !app->name.empty()) out.name = app->name;
  out.pid = pid;
  out.launched = !begun->was_running;
  return out;
}

Result<std::optional<model::App>> app_after_launch(std::int32_t pid) {
  if (!platform::is_main_thread()) return fail(error::Code::Internal, std::string(ipc::OFF_MAIN_THREAD));
  auto listed = windows::apps();
  if (!listed) return std::unexpected(std::move(listed.error()));
  for (auto& app : *listed)
    if (app.pid == pid) return std::move(app);
  return std::nullopt;
}

}  // namespace macos::launch
