// The workspace's answers, read from and written to the simulated world.
#include "platform/workspace.h"

#include "platform/faults.h"
#include "platform/world.h"

namespace platform::workspace {
namespace {

std::optional<std::string> non_empty(const std::string& s) {
  if (s.empty()) return std::nullopt;
  return s;
}

RunningApplication to_app(const world::World& w, const world::Process& p) {
  RunningApplication a;
  a.pid = p.pid;
  a.bundle_id = non_empty(p.bundle_id);
  a.name = p.name;
  a.bundle_path = non_empty(p.bundle_path);
  a.executable_path = non_empty(p.executable_path);
  a.policy = p.policy;
  a.active = w.front == p.pid && !p.terminated;
  a.hidden = p.hidden;
  a.terminated = p.terminated;
  a.started_ms = p.started_ms;
  return a;
}

}  // namespace

std::vector<RunningApplication> running_applications() {
  if (faults::check("running_applications")) return {};
  return world::read([](const world::World& w) {
    std::vector<RunningApplication> out;
    for (auto& p : w.processes)
      if (p.app && (!p.terminated || p.still_reported)) out.push_back(to_app(w, p));
    return out;
  });
}

std::optional<RunningApplication> frontmost_application() {
  if (faults::check("frontmost_application")) return std::nullopt;
  return world::read([](const world::World& w) -> std::optional<RunningApplication> {
    auto* p = world::find_process(w, w.front);
    if (!p || p->terminated) return std::nullopt;
    return to_app(w, *p);
  });
}

std::optional<RunningApplication> application(pid_t pid) {
  if (faults::check("application")) return std::nullopt;
  return world::read([&](const world::World& w) -> std::optional<RunningApplication> {
    auto* p = world::find_process(w, pid);
    if (!p || !p->app) return std::nullopt;
    return to_app(w, *p);
  });
}

bool activate(pid_t pid) {
  if (faults::check("activate")) return false;
  return world::change([&](world::World& w) {
    auto* p = world::find_process(w, pid);
    if (!p || !p->app || p->policy == ActivationPolicy::Prohibited) return false;
    return world::activate(w, pid);
  });
}

bool hide(pid_t pid) {
  if (faults::check("hide")) return false;
  return world::change([&](world::World& w) { return world::set_hidden(w, pid, true); });
}

bool unhide(pid_t pid) {
  if (faults::check("hide")) return false;
  return world::change([&](world::World& w) { return world::set_hidden(w, pid, false); });
}

}  // namespace platform::workspace
