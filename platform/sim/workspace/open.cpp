// Opening an installed application: the process starts, the completion handler runs and the
// first window appears, each after the delay the catalogue gives, on a thread of the open's own.
#include <algorithm>
#include <chrono>
#include <mutex>
#include <thread>
#include <utility>

#include <fmt/format.h>

#include "../ax/scene_tree.h"
#include "running.h"
#include "platform/clock.h"
#include "platform/faults.h"
#include "platform/workspace.h"
#include "platform/world.h"

namespace platform::workspace {
namespace {

std::mutex opens_mutex;
std::vector<OpenRecord> opens_log;

std::string not_found(std::string_view path) {
  const auto slash = path.rfind('/');
  const auto file = slash == std::string_view::npos ? path : path.substr(slash + 1);
  return fmt::format("The application “{}” can’t be opened because it can’t be found.", file);
}

// A running instance of the installed application: by identifier when it has one, else by path.
const world::Process* instance_of(const world::World& w, const world::Installed& inst) {
  for (auto& p : w.processes) {
    if (!p.app || p.terminated) continue;
    if (inst.bundle_id.empty() ? p.bundle_path == inst.bundle_path : p.bundle_id == inst.bundle_id) return &p;
  }
  return nullptr;
}

// The index in front of which a window of a background application goes: just behind the front
// application's windows of the same layer, or in front of its layer when the front application
// has none there.
std::size_t behind_front(const world::World& w, int layer) {
  std::size_t at = w.windows.size();
  std::size_t last_front = w.windows.size();
  for (std::size_t i = 0; i < w.windows.size(); ++i) {
    const auto& win = w.windows[i];
    if (win.layer > layer) continue;
    if (at == w.windows.size() && win.layer <= layer) at = i;
    if (win.layer == layer && win.owner == w.front) last_front = i;
  }
  return last_front == w.windows.size() ? at : last_front + 1;
}

// One open of an application that was not running, step by step on its own thread.
struct Start {
  std::uint64_t installs = 0;  // the world it belongs to
  clock::Instant opened{};
  world::Installed app;
  pid_t pid = 0;
  bool activate = false;
  std::optional<std::string> error;  // the handler's, instead of the application
  OpenHandler handler;
};

void start_process(const Start& s) {
  world::change([&](world::World& w) {
    if (world::installs() != s.installs) return;
    world::Process p;
    p.pid = s.pid;
    p.name = s.app.name;
    p.bundle_id = s.app.bundle_id;
    p.bundle_path = s.app.bundle_path;
    p.executable_path = fmt::format("{}/Contents/MacOS/{}", s.app.bundle_path, s.app.name);
    p.policy = s.app.policy;
    world::add_process(w, std::move(p));
    (void)ax_tree::add_application(w, s.pid, s.app.menu_bar);
    if (s.activate) world::activate(w, s.pid);
  });
}

void open_window(const Start& s) {
  world::change([&](world::World& w) {
    if (world::installs() != s.installs) return;
    const auto* p = world::find_process(w, s.pid);
    if (!p || p->terminated) return;
    world::Window win;
    win.owner = s.pid;
    win.bounds = s.app.window_bounds;
    win.title = s.app.window_title;
    const auto number = world::add_window(w, std::move(win));
    if (w.front != s.pid) {
      // Opened behind the person's front application, as an application started in the
      // background orders its first window.
      auto it = std::find_if(w.windows.begin(), w.windows.end(), [&](const auto& x) { return x.number == number; });
      auto moved = std::move(*it);
      w.windows.erase(it);
      w.windows.insert(w.windows.begin() + static_cast<std::ptrdiff_t>(behind_front(w, moved.layer)), std::move(moved));
    }
    (void)ax_tree::add_window_element(w, number, s.app.window_tree);
  });
}

void answer(const Start& s, bool started) {
  if (s.error) {
    s.handler(std::nullopt, s.error);
    return;
  }
  auto app = world::read([&](const world::World& w) -> std::optional<RunningApplication> {
    if (const auto* p = world::find_process(w, s.pid)) return running_of(w, *p);
    return std::nullopt;
  });
  if (!app && !started) {
    // The handler came first: the platform already hands out the launching application.
    app = RunningApplication{};
    app->pid = s.pid;
    if (!s.app.bundle_id.empty()) app->bundle_id = s.app.bundle_id;
    app->name = s.app.name;
    app->bundle_path = s.app.bundle_path;
    app->policy = s.app.policy;
  }
  s.handler(std::move(app), std::nullopt);
}

void run_start(Start s) {
  using std::chrono::milliseconds;
  const auto opened = s.opened;
  const auto start_at = opened + milliseconds(s.app.launching.start_ms);
  std::optional<clock::Instant> handler_at;
  if (s.app.launching.handler_ms) handler_at = opened + milliseconds(*s.app.launching.handler_ms);
  std::optional<clock::Instant> window_at;
  if (s.app.launching.window_ms) window_at = start_at + milliseconds(*s.app.launching.window_ms);
  bool started = false;
  while (!started || handler_at || window_at) {
    if (world::installs() != s.installs) return;
    // The next of the three due; ties go process, then handler, then window.
    clock::Instant next = started ? clock::Instant::max() : start_at;
    if (handler_at) next = std::min(next, *handler_at);
    if (started && window_at) next = std::min(next, *window_at);
    clock::sleep_until(next);
    if (world::installs() != s.installs) return;
    if (!started && start_at <= next) {
      started = true;
      if (s.error) {
        window_at.reset();  // a failed open starts nothing
      } else {
        start_process(s);
      }
    } else if (handler_at && *handler_at <= next) {
      handler_at.reset();
      answer(s, started);
    } else if (window_at) {
      window_at.reset();
      open_window(s);
    }
  }
}

// A handler that answers on a thread of its own after a delay.
void answer_later(std::optional<std::int64_t> delay_ms, OpenHandler handler, std::optional<RunningApplication> app,
                  std::optional<std::string> error) {
  if (!delay_ms) return;  // never
  const auto due = clock::now() + std::chrono::milliseconds(*delay_ms);
  const auto installs = world::installs();
  std::thread([due, installs, handler = std::move(handler), app = std::move(app), error = std::move(error)] {
    clock::sleep_until(due);
    // A handler of a world that was replaced meanwhile is not called: its open is gone with it.
    if (world::installs() == installs) handler(app, error);
  }).detach();
}

}  // namespace

void open_application(std::string_view path, OpenConfiguration configuration, OpenHandler handler) {
  {
    std::lock_guard lock(opens_mutex);
    opens_log.push_back({std::string(path), configuration});
  }
  if (auto status = faults::check("open_application")) {
    answer_later(0, std::move(handler), std::nullopt,
                 fmt::format("The application can’t be opened. (error {})", *status));
    return;
  }
  // Decided now, under one look at the world: reopen, start, or not found.
  struct Decision {
    std::optional<world::Installed> app;
    std::optional<RunningApplication> running;
    pid_t pid = 0;
  };
  const std::uint64_t installs = world::installs();
  const auto opened = clock::now();
  // The links of the simulated file system, as the platform follows them when it opens.
  const std::string resolved = resolve_symlinks(path).value_or(std::string(path));
  auto decision = world::change([&](world::World& w) {
    Decision d;
    const auto* inst = world::find_installed(w, resolved);
    if (!inst) return d;
    d.app = *inst;
    if (const auto* p = instance_of(w, *inst)) {
      d.running = running_of(w, *p);
      if (configuration.activates) world::activate(w, p->pid);
      return d;
    }
    // The pid is the launching application's from the open on, as the handler may come first.
    while (world::find_process(w, w.next_pid)) ++w.next_pid;
    d.pid = w.next_pid++;
    return d;
  });

  if (!decision.app) {
    answer_later(0, std::move(handler), std::nullopt, not_found(path));
    return;
  }
  const auto& launching = decision.app->launching;
  std::optional<std::string> error;
  if (!launching.handler_error.empty()) error = launching.handler_error;
  if (decision.running) {
    answer_later(launching.handler_ms, std::move(handler), error ? std::nullopt : decision.running, error);
    return;
  }
  Start s{installs, opened, *decision.app, decision.pid, launching.activates || configuration.activates, error, std::move(handler)};
  std::thread(run_start, std::move(s)).detach();
}

std::vector<OpenRecord> opens() {
  std::lock_guard lock(opens_mutex);
  return opens_log;
}

void forget_opens() {
  std::lock_guard lock(opens_mutex);
  opens_log.clear();
}

}  // namespace platform::workspace
