// The workspace's answers, read from and written to the simulated world.
#include "platform/workspace.h"

#include "platform/faults.h"
#include "platform/world.h"
#include "running.h"

namespace platform::workspace {
namespace {

std::optional<std::string> non_empty(const std::string& s) {
  if (s.empty()) return std::nullopt;
  return s;
}

}  // namespace

RunningApplication running_of(const world::World& w, const world::Process& p) {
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

std::vector<RunningApplication> running_applications() {
  if (faults::check("running_applications")) return {};
  return world::read([](const world::World& w) {
    std::vector<RunningApplication> out;
    for (auto& p : w.processes)
      if (p.app && (!p.terminated || p.still_reported)) out.push_back(running_of(w, p));
    return out;
  });
}

std::optional<RunningApplication> frontmost_application() {
  if (faults::check("frontmost_application")) return std::nullopt;
  return world::read([](const world::World& w) -> std::optional<RunningApplication> {
    auto* p = world::find_process(w, w.front);
    if (!p || p->terminated) return std::nullopt;
    return running_of(w, *p);
  });
}

std::optional<RunningApplication> application(pid_t pid) {
  if (faults::check("application")) return std::nullopt;
  return world::read([&](const world::World& w) -> std::optional<RunningApplication> {
    auto* p = world::find_process(w, pid);
    if (!p || !p->app) return std::nullopt;
    return running_of(w, *p);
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

namespace {

InstalledApplication to_installed(const world::Installed& i) {
  return InstalledApplication{i.bundle_path, non_empty(i.bundle_id), i.name, i.icon};
}

// Resolves the links of one world; a loop of links stops after a bound, as the platform's does.
std::optional<std::string> resolve_in(const world::World& w, std::string_view path) {
  if (path.empty() || path.front() != '/') return std::nullopt;
  std::string pending(path);
  for (int hops = 0; hops < 32; ++hops) {
    // The longest prefix, ending at a component boundary, that is a link.
    bool replaced = false;
    for (std::size_t end = pending.size(); end > 1; end = pending.rfind('/', end - 1)) {
      if (end != pending.size() && pending[end] != '/') continue;
      auto it = w.links.find(std::string_view(pending).substr(0, end));
      if (it == w.links.end()) continue;
      pending = it->second + pending.substr(end);
      replaced = true;
      break;
    }
    if (!replaced) break;
  }
  // The resolved path without a trailing separator or empty components.
  std::string out;
  std::size_t i = 0;
  while (i < pending.size()) {
    while (i < pending.size() && pending[i] == '/') ++i;
    const auto next = pending.find('/', i);
    const auto part = pending.substr(i, next == std::string::npos ? std::string::npos : next - i);
    if (!part.empty()) out += "/" + part;
    i = next == std::string::npos ? pending.size() : next;
  }
  return out.empty() ? std::string("/") : out;
}

}  // namespace

std::vector<InstalledApplication> installed_applications() {
  if (faults::check("installed")) return {};
  return world::read([](const world::World& w) {
    std::vector<InstalledApplication> out;
    for (auto& i : w.installed) out.push_back(to_installed(i));
    return out;
  });
}

std::optional<std::string> url_for_bundle_identifier(std::string_view bundle_id) {
  if (faults::check("installed") || bundle_id.empty()) return std::nullopt;
  return world::read([&](const world::World& w) -> std::optional<std::string> {
    for (auto& i : w.installed)
      if (i.bundle_id == bundle_id) return i.bundle_path;
    return std::nullopt;
  });
}

std::optional<std::string> full_path_for_application(std::string_view name) {
  if (faults::check("installed") || name.empty()) return std::nullopt;
  if (name.ends_with(".app")) name.remove_suffix(4);
  return world::read([&](const world::World& w) -> std::optional<std::string> {
    for (auto& i : w.installed)
      if (i.name == name) return i.bundle_path;
    return std::nullopt;
  });
}

std::optional<InstalledApplication> bundle_at(std::string_view path) {
  if (faults::check("installed")) return std::nullopt;
  return world::read([&](const world::World& w) -> std::optional<InstalledApplication> {
    const auto resolved = resolve_in(w, path);
    if (!resolved) return std::nullopt;
    if (auto* i = world::find_installed(w, *resolved)) return to_installed(*i);
    return std::nullopt;
  });
}

std::optional<std::string> resolve_symlinks(std::string_view path) {
  return world::read([&](const world::World& w) { return resolve_in(w, path); });
}

std::vector<RunningApplication> running_with_bundle_identifier(std::string_view bundle_id) {
  if (faults::check("running_applications") || bundle_id.empty()) return {};
  return world::read([&](const world::World& w) {
    std::vector<RunningApplication> out;
    for (auto& p : w.processes)
      if (p.app && p.bundle_id == bundle_id && (!p.terminated || p.still_reported)) out.push_back(running_of(w, p));
    return out;
  });
}

}  // namespace platform::workspace
