// The process's simulated world and the operations that keep its window order consistent.
#include "platform/world.h"

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <thread>

#include "ax/state.h"
#include "platform/clock.h"
#include "platform/scene.h"

namespace platform::world {
namespace {

struct Global {
  std::mutex mutex;
  World world;
  bool loaded = false;
  std::optional<std::string> refusal;
  std::atomic<std::uint64_t> generation{0};

  std::mutex observers_mutex;
  std::vector<std::pair<int, std::function<void()>>> observers;
  int next_observer = 1;
};

Global& global() {
  static auto* g = new Global;  // never destroyed: threads may read it while the process exits
  return *g;
}

// With the global mutex held.
void load_locked(Global& g) {
  if (g.loaded) return;
  g.loaded = true;
  const char* path = std::getenv(scene::ENV);
  auto w = (path && *path) ? scene::load_file(path) : scene::parse(scene::default_text(), "default.json");
  if (w) {
    g.world = std::move(*w);
  } else {
    g.refusal = w.error();
  }
}

}  // namespace

std::optional<std::string> load() {
  auto& g = global();
  std::lock_guard lock(g.mutex);
  load_locked(g);
  return g.refusal;
}

namespace {
std::atomic<std::uint64_t> installs_made{0};
}  // namespace

std::uint64_t installs() { return installs_made.load(); }

void install(World w) {
  auto& g = global();
  installs_made.fetch_add(1);
  {
    std::lock_guard lock(g.mutex);
    g.world = std::move(w);
    g.loaded = true;
    g.refusal.reset();
  }
  detail::changed();
}

void reset() { install(scene::default_world()); }

World snapshot() {
  return read([](const World& w) { return w; });
}

std::uint64_t generation() { return global().generation.load(); }

namespace detail {

std::unique_lock<std::mutex> lock_world(World*& out) {
  auto& g = global();
  std::unique_lock lock(g.mutex);
  load_locked(g);
  if (g.refusal) {
    std::fprintf(stderr, "morvi: the simulated desktop cannot start: %s\n", g.refusal->c_str());
    std::fflush(stderr);
    std::_Exit(1);
  }
  out = &g.world;
  return lock;
}

void changed() {
  auto& g = global();
  g.generation.fetch_add(1);
  std::vector<std::function<void()>> observers;
  {
    std::lock_guard lock(g.observers_mutex);
    for (auto& [id, f] : g.observers) observers.push_back(f);
  }
  for (auto& f : observers) {
    try {
      f();
    } catch (...) {
      std::fprintf(stderr, "platform: a world observer threw\n");
    }
  }
}

}  // namespace detail

int add_observer(std::function<void()> observer) {
  auto& g = global();
  std::lock_guard lock(g.observers_mutex);
  const int id = g.next_observer++;
  g.observers.emplace_back(id, std::move(observer));
  return id;
}

void remove_observer(int id) {
  auto& g = global();
  std::lock_guard lock(g.observers_mutex);
  std::erase_if(g.observers, [id](const auto& o) { return o.first == id; });
}

// ---- operations ----

Process* find_process(World& w, pid_t pid) {
  auto it = std::find_if(w.processes.begin(), w.processes.end(), [pid](const Process& p) { return p.pid == pid; });
  return it == w.processes.end() ? nullptr : &*it;
}

const Process* find_process(const World& w, pid_t pid) { return find_process(const_cast<World&>(w), pid); }

Window* find_window(World& w, WindowNumber number) {
  auto it = std::find_if(w.windows.begin(), w.windows.end(), [number](const Window& x) { return x.number == number; });
  return it == w.windows.end() ? nullptr : &*it;
}

const Window* find_window(const World& w, WindowNumber number) { return find_window(const_cast<World&>(w), number); }

const Display* main_display(const World& w) {
  for (auto& d : w.displays)
    if (d.main) return &d;
  return w.displays.empty() ? nullptr : &w.displays.front();
}

const Installed* find_installed(const World& w, std::string_view bundle_path) {
  for (auto& i : w.installed)
    if (i.bundle_path == bundle_path) return &i;
  return nullptr;
}

pid_t add_process(World& w, Process p) {
  if (p.pid == 0) {
    while (find_process(w, w.next_pid)) ++w.next_pid;
    p.pid = w.next_pid++;
  }
  if (p.started_ms == 0) {
    p.started_ms = w.next_started_ms;
    w.next_started_ms += 1000;
  }
  const pid_t pid = p.pid;
  w.processes.push_back(std::move(p));
  return pid;
}

namespace {

// Index of the first window of `layer` or of a lower one: the front of that layer's band.
std::size_t front_of_layer(const World& w, int layer) {
  std::size_t i = 0;
  while (i < w.windows.size() && w.windows[i].layer > layer) ++i;
  return i;
}

// The front passes to the owner of the frontmost visible normal window of a regular application.
void pick_front(World& w) {
  w.front = 0;
  for (auto& win : w.windows) {
    const auto* owner = find_process(w, win.owner);
    if (win.layer == level::NORMAL && effectively_on_screen(w, win) && owner &&
        owner->policy == ActivationPolicy::Regular) {
      w.front = owner->pid;
      return;
    }
  }
}

}  // namespace

WindowNumber next_window_number(World& w) {
  while (find_window(w, w.next_window)) ++w.next_window;
  return w.next_window++;
}

WindowNumber add_window(World& w, Window win) {
  if (win.number == 0) win.number = next_window_number(w);
  const WindowNumber number = win.number;
  const auto at = front_of_layer(w, win.layer);
  w.windows.insert(w.windows.begin() + static_cast<std::ptrdiff_t>(at), std::move(win));
  return number;
}

namespace {

bool order_in_now(World& w, WindowNumber number) {
  auto it = std::find_if(w.windows.begin(), w.windows.end(), [number](const Window& x) { return x.number == number; });
  if (it == w.windows.end()) return false;
  Window win = std::move(*it);
  w.windows.erase(it);
  win.on_screen = true;
  const auto at = front_of_layer(w, win.layer);
  w.windows.insert(w.windows.begin() + static_cast<std::ptrdiff_t>(at), std::move(win));
  // The window server tells the connections that watch the window (platform/sim/skylight/skylight.cpp).
  if (std::find(w.order_watched.begin(), w.order_watched.end(), number) != w.order_watched.end()) {
    w.ordered_in.push_back(number);
  }
  return true;
}

}  // namespace

bool bring_to_front(World& w, WindowNumber number) {
  const auto* win = find_window(w, number);
  if (!win) return false;
  const auto* owner = find_process(w, win->owner);
  if (!owner || owner->order_late_ms <= 0) return order_in_now(w, number);
  const auto due = clock::now() + std::chrono::milliseconds(owner->order_late_ms);
  const auto made = installs();
  std::thread([due, made, number] {
    clock::sleep_until(due);
    if (installs() != made) return;
    change([&](World& later) { order_in_now(later, number); });
  }).detach();
  return true;
}

bool order_out(World& w, WindowNumber number) {
  auto* win = find_window(w, number);
  if (!win) return false;
  win->on_screen = false;
  return true;
}

bool set_bounds(World& w, WindowNumber number, const Rect& bounds) {
  auto* win = find_window(w, number);
  if (!win) return false;
  win->bounds = bounds;
  return true;
}

bool close_window(World& w, WindowNumber number) {
  if (std::erase_if(w.windows, [number](const Window& x) { return x.number == number; }) == 0) return false;
  // A pop-up menu opened in the window goes with it, and so does the menu's own window.
  ax_tree::window_closed(w, number);
  return true;
}

bool set_frame_writes(World& w, WindowNumber number, FrameWrites writes) {
  if (!find_window(w, number)) return false;
  w.frame_writes[number] = writes;
  return true;
}

FrameWrites frame_writes(const World& w, WindowNumber number) {
  const auto it = w.frame_writes.find(number);
  return it == w.frame_writes.end() ? FrameWrites{} : it->second;
}

bool activate(World& w, pid_t pid) {
  auto* p = find_process(w, pid);
  if (!p || p->terminated) return false;
  p->hidden = false;
  w.front = pid;
  // An application that comes to the front makes its main window key again.
  if (const auto* app = ax_tree::app_of(w, pid); app && app->resigned != 0) ax_tree::mutable_app(w, pid)->resigned = 0;
  // Bring the application's windows forward, back to front, so they keep their own order.
  std::vector<WindowNumber> own;
  for (auto& win : w.windows)
    if (win.owner == pid && win.on_screen) own.push_back(win.number);
  for (auto it = own.rbegin(); it != own.rend(); ++it) bring_to_front(w, *it);
  return true;
}

bool set_hidden(World& w, pid_t pid, bool hidden) {
  auto* p = find_process(w, pid);
  if (!p || p->terminated) return false;
  p->hidden = hidden;
  if (hidden && w.front == pid) {
    pick_front(w);
  }
  return true;
}

bool terminate(World& w, pid_t pid) {
  auto* p = find_process(w, pid);
  if (!p || p->terminated) return false;
  p->terminated = true;
  std::erase_if(w.windows, [pid](const Window& x) { return x.owner == pid; });
  if (w.front == pid) {
    pick_front(w);
  }
  return true;
}

bool effectively_on_screen(const World& w, const Window& win) {
  if (!win.on_screen) return false;
  const auto* owner = find_process(w, win.owner);
  return !owner || (!owner->hidden && !owner->terminated);
}

}  // namespace platform::world
