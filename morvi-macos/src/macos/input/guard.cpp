#include "macos/input/guard.h"

#include <algorithm>

#include <fmt/format.h>

#include "macos/ax/live.h"
#include "macos/ax/windows.h"
#include "macos/input/launch_watch.h"
#include "macos/input/tap.h"
#include "macos/skylight.h"
#include "macos/trace.h"
#include "platform/skylight.h"
#include "platform/workspace.h"

namespace macos::input {

namespace {

constexpr std::string_view SERVICE_PREFIX = "com.apple.appkit.xpc.";

bool overlaps(const model::Bounds& a, const model::Bounds& b) {
  return a.x < b.x + b.width && b.x < a.x + a.width && a.y < b.y + b.height && b.y < a.y + a.height;
}

}  // namespace

pid_t frontmost_pid() {
  auto front = platform::workspace::frontmost_application();
  return front ? front->pid : 0;
}

std::optional<std::vector<std::pair<std::uint32_t, pid_t>>> above_person(pid_t person) {
  auto stack = windows::stack();
  if (!stack) return std::nullopt;
  std::vector<const windows::Stacked*> normal;
  for (const auto& w : *stack)
    if (w.layer == 0) normal.push_back(&w);
  const auto first = std::find_if(normal.begin(), normal.end(), [&](const auto* w) { return w->pid == person; });
  if (first == normal.end()) return std::nullopt;
  std::vector<model::Bounds> own;
  for (const auto* w : normal)
    if (w->pid == person) own.push_back(w->bounds);
  std::vector<std::pair<std::uint32_t, pid_t>> above;
  for (auto it = normal.begin(); it != first; ++it) {
    const auto* w = *it;
    if (std::any_of(own.begin(), own.end(), [&](const model::Bounds& b) { return overlaps(w->bounds, b); }))
      above.emplace_back(w->number, w->pid);
  }
  return above;
}

std::vector<std::uint32_t> above_ids(pid_t person) {
  std::vector<std::uint32_t> ids;
  if (auto above = above_person(person))
    for (const auto& [window, pid] : *above) ids.push_back(window);
  return ids;
}

bool bring_back(pid_t pid) {
  if (pid <= 0) return false;
  // The person's application comes back also after a stop: its reads must not be cut by one.
  const ax::StopScope lifted = ax::StopScope::lifted();
  bool activated = platform::workspace::activate(pid);
  if (!activated) activated = skylight::bring_front(pid, 0);
  bool raised = false;
  if (auto app = ax::Live::application(pid)) {
    if (auto window = app->element("AXFocusedWindow"); window && *window) raised = (*window)->perform("AXRaise").has_value();
  }
  return activated || raised;
}

bool is_service_bundle(const std::optional<std::string>& bundle) {
  return bundle && bundle->starts_with(SERVICE_PREFIX);
}

std::optional<pid_t> responsible_pid(pid_t pid) {
  // Looked up at every call: the function is private and may be missing.
  auto responsible = reinterpret_cast<platform::skylight::ResponsiblePid>(
      platform::skylight::symbol(platform::skylight::RESPONSIBLE_PID));
  if (responsible == nullptr) return std::nullopt;
  const pid_t host = responsible(pid);
  if (host <= 0) return std::nullopt;
  return host;
}

std::optional<pid_t> panel_host(pid_t pid) {
  if (!is_service_bundle(bundle_of(pid))) return std::nullopt;
  auto host = responsible_pid(pid);
  if (!host || *host == pid) return std::nullopt;
  return host;
}

std::string app_name(pid_t pid) {
  auto app = platform::workspace::application(pid);
  if (app && !app->name.empty()) return app->name;
  return fmt::format("process {}", pid);
}

std::optional<std::string> bundle_of(pid_t pid) {
  auto app = platform::workspace::application(pid);
  if (!app) return std::nullopt;
  return app->bundle_id;
}

Guard Guard::make(pid_t target_pid, std::uint32_t target_window, std::optional<std::string> identity) {
  Guard guard;
  guard.person = frontmost_pid();
  guard.above = above_ids(guard.person);
  guard.identity = std::move(identity);
  guard.target_pid = target_pid;
  guard.target_window = target_window;
  return guard;
}

bool Guard::is_target(pid_t pid) {
  if (pid == target_pid) return true;
  if (!identity) return false;
  if (launch::identity(pid) != identity) return false;
  target_pid = pid;
  return true;
}

bool Guard::caused(pid_t pid) {
  if (is_target(pid)) return true;
  auto host = panel_host(pid);
  return host && is_target(*host);
}

Result<void> Guard::check(bool force) {
  const pid_t front = frontmost_pid();
  if (front != 0 && front != person) {
    const bool direct = is_target(front);
    bool by_batch = direct;
    if (!by_batch) {
      auto host = panel_host(front);
      by_batch = host && is_target(*host);
    }
    if (by_batch && !person_switched()) {
      const bool brought = bring_back(person);
      trace::line("guard: pid {} took the foreground from {}; restored {}", front, person, brought);
      if (!brought)
        return fail(error::Code::ForegroundChanged,
                    fmt::format("{} came to the front and the person's application could not be brought back; no "
                                "further input was sent",
                                app_name(front)));
      if (!direct)
        notes.push_back(fmt::format("{} came to the front for the action and {} was brought back in front",
                                    app_name(front), app_name(person)));
      return {};
    }
    trace::line(
        "guard: pid {} is in front by the person's own switch or not by the batch; it is the person's application "
        "now",
        front);
    person = front;
    above = above_ids(front);
    return {};
  }
  if (!watch_windows) return {};
  const auto now = platform::clock::now();
  if (!force && last_check && now - *last_check < GUARD_INTERVAL) return {};
  last_check = now;

  auto current = above_person(person);
  if (!current) return {};
  std::optional<std::pair<std::uint32_t, pid_t>> risen;
  for (const auto& entry : *current) {
    if (std::find(above.begin(), above.end(), entry.first) != above.end()) continue;
    if (caused(entry.second)) {
      risen = entry;
      break;
    }
  }
  if (!risen || person_switched()) {
    above.clear();
    for (const auto& [window, pid] : *current) above.push_back(window);
    return {};
  }
  const auto [window, pid] = *risen;
  const bool brought = bring_back(person);
  trace::line("guard: window {} of pid {} came above the person's windows; restored {}", window, pid, brought);
  above = above_ids(person);
  if (!brought)
    return fail(error::Code::ForegroundChanged,
                fmt::format("A window of {} came in front of the person's windows (a panel or sheet the action "
                            "opened), and the person's application could not be brought back; no further input was "
                            "sent, and the window is still open in the application",
                            app_name(pid)));
  if (window != target_window)
    notes.push_back(fmt::format(
        "a window of {} opened in front of the person's windows (a panel or sheet the action opened); it is still "
        "open, and {} was brought back in front",
        app_name(pid), app_name(person)));
  return {};
}

}  // namespace macos::input
