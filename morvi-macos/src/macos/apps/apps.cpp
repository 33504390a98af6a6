#include "macos/apps/apps.h"

#include <algorithm>
#include <optional>
#include <string>

#include "ipc/main_job.h"
#include "macos/apps/bundle_path.h"
#include "macos/ax/app_windows.h"
#include "macos/ax/text.h"
#include "macos/ax/windows.h"
#include "macos/trace.h"
#include "platform/ax.h"
#include "platform/run_loop.h"
#include "platform/workspace.h"

namespace macos::windows {
namespace {

namespace ws = platform::workspace;

// A name of the workspace, cut to the limit at a character boundary; absent when empty.
Result<std::optional<std::string>> bounded_name(std::string_view text) {
  if (text.empty()) return std::nullopt;
  auto cut = macos::text::bounded(platform::ax::string(text), NAME_LIMIT);
  if (!cut) return std::unexpected(std::move(cut.error()));
  return std::move(cut->first);
}

std::vector<model::Window> windows_of(const ws::RunningApplication& app, const std::vector<WindowInfo>& listed,
                                      std::optional<std::int64_t> started) {
  std::vector<const WindowInfo*> own;
  for (const auto& w : listed)
    if (w.pid == app.pid) own.push_back(&w);
  if (own.empty() || !started) return {};

  const auto focused = macos::ax::focused_window(app.pid);
  // Window-list titles alone may not tell two windows apart; accessibility titles can.
  const auto titled = own.size() >= 2 ? macos::ax::app_windows(app.pid) : std::vector<macos::ax::AppWindow>{};

  std::vector<model::Window> out;
  for (const WindowInfo* w : own) {
    model::Window window;
    window.target = model::Target{app.pid, *started, w->number, w->bounds};
    const auto pair = std::find_if(titled.begin(), titled.end(), [&](const macos::ax::AppWindow& t) {
      return t.number == w->number && !t.title.empty();
    });
    window.title = pair != titled.end() ? std::optional(bounded_title(pair->title)) : w->title;
    window.focused = focused == w->number;
    window.parked_offscreen = parked(w->bounds);
    out.push_back(std::move(window));
  }
  std::stable_sort(out.begin(), out.end(), [](const model::Window& a, const model::Window& b) {
    return std::pair(!a.focused, a.parked_offscreen) < std::pair(!b.focused, b.parked_offscreen);
  });
  return out;
}

}  // namespace

Result<std::vector<model::App>> apps() {
  auto listed = on_screen();
  if (!listed) return std::unexpected(std::move(listed.error()));
  const auto running = ws::running_applications();
  if (running.size() > MAX_APPS) {
    return fail(error::Code::TooLarge, "Application enumeration exceeds 1024 entries");
  }
  std::vector<model::App> out;
  for (const auto& app : running) {
    if (app.terminated) continue;
    const bool owns_window =
        std::any_of(listed->begin(), listed->end(), [&](const WindowInfo& w) { return w.pid == app.pid; });
    if (app.policy != platform::ActivationPolicy::Regular && !owns_window) continue;
    model::App entry;
    entry.pid = app.pid;
    entry.windows = windows_of(app, *listed, process_started_at_ms(app.pid));
    auto bundle = bounded_name(app.bundle_id.value_or(""));
    if (!bundle) return std::unexpected(std::move(bundle.error()));
    entry.bundle_identifier = std::move(*bundle);
    auto name = bounded_name(app.name);
    if (!name) return std::unexpected(std::move(name.error()));
    entry.name = std::move(*name);
    if (app.bundle_path) entry.bundle_path = macos::launch::bundle_path(*app.bundle_path);
    entry.active = app.active;
    out.push_back(std::move(entry));
  }
  return out;
}

}  // namespace macos::windows

namespace macos {

Result<nlohmann::json> apps() {
  trace::line("apps: start");
  Result<std::vector<model::App>> listed = fail(error::Code::Internal, std::string(ipc::OFF_MAIN_THREAD));
  if (platform::is_main_thread()) listed = windows::apps();
  trace::line("apps: end");
  if (!listed) return std::unexpected(std::move(listed.error()));
  nlohmann::json list = nlohmann::json::array();
  for (const auto& app : *listed) list.push_back(model::to_json(app));
  return nlohmann::json{{"apps", std::move(list)}};
}

}  // namespace macos
