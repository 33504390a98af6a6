// The simulated private window-server framework: its symbols, connections, the focus record, the
// front process, hit-testing down the window stack and the window-ordering notifications.
#include "platform/skylight.h"

#include <algorithm>
#include <array>
#include <cstring>
#include <deque>
#include <map>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <utility>
#include <vector>

#include "../ax/state.h"
#include "../events/log.h"
#include "events.h"
#include "platform/ax.h"
#include "platform/faults.h"
#include "platform/process.h"
#include "platform/world.h"

namespace platform::skylight {

// The Objective-C stand-ins: one class object, selectors interned by name.
struct ObjcClass {
  std::string_view name;
};

namespace {

namespace ax_tree = platform::ax_tree;

constexpr ConnectionId OWN = 0x1a03;             // this process's main connection
constexpr ConnectionId APPS = 0x40000;           // + (pid - SIM_PID_BASE): an application's connection
constexpr ConnectionId NEW_CONNECTIONS = 0x7000;  // + n: connections made by SLSNewConnection
constexpr Status ILLEGAL_ARGUMENT = 1001;        // kCGErrorIllegalArgument
constexpr Status PROC_NOT_FOUND = -600;          // procNotFound
constexpr Status PARAM_ERR = -50;                // paramErr
constexpr std::uint32_t PSN_HIGH = 0;

const ObjcClass AUTH_CLASS{AUTHENTICATION_CLASS};

struct Notify {
  NotifyProc proc;
  std::uint32_t type;
  void* context;
};

struct Connection {
  std::vector<Notify> procs;
  std::vector<std::uint32_t> watched;
  std::deque<std::uint32_t> pending;  // windows ordered in, not yet taken by SLEventCreateNextEvent
  std::weak_ptr<Source> source;
};

struct State {
  std::mutex mutex;
  std::optional<std::set<std::string, std::less<>>> missing;  // fixed at the first look-up
  std::set<std::string, std::less<>> selectors;
  std::map<ConnectionId, Connection> connections;
  ConnectionId next_connection = NEW_CONNECTIONS + 1;
  int observer = -1;
};

State& state() {
  static State* s = new State();  // never destroyed: the window-order thread outlives statics
  return *s;
}

bool is_missing(std::string_view name) {
  auto& s = state();
  {
    std::lock_guard lock(s.mutex);
    if (s.missing) return s.missing->contains(name);
  }
  auto listed = world::read([](const world::World& w) { return w.skylight_missing; });
  std::lock_guard lock(s.mutex);
  if (!s.missing) s.missing.emplace(listed.begin(), listed.end());
  return s.missing->contains(name);
}

Status fault(std::string_view call) { return faults::check(call).value_or(0); }

ConnectionId connection_of(pid_t pid) {
  if (pid == process::self()) return OWN;
  return APPS + (pid - world::SIM_PID_BASE);
}

const world::Process* gui_process(const world::World& w, pid_t pid) {
  const auto* p = world::find_process(w, pid);
  return p && p->app && !p->terminated ? p : nullptr;
}

// The top-level accessibility window drawn as `window`, 0 for none.
ax_tree::Token window_token(const ax_tree::App& app, std::uint32_t window) {
  for (const auto& [token, e] : app.elements) {
    if (e.window == window && e.parent == ax_tree::APP) return token;
  }
  return 0;
}

// ---- the entry points ----

Status get_process_for_pid(pid_t pid, ProcessSerialNumber* out) {
  if (auto s = fault(GET_PROCESS_FOR_PID)) return s;
  if (!out) return PARAM_ERR;
  const bool gui = world::read([&](const world::World& w) { return gui_process(w, pid) != nullptr; });
  if (!gui) return PROC_NOT_FOUND;
  *out = {PSN_HIGH, static_cast<std::uint32_t>(pid)};
  return 0;
}

std::optional<pid_t> pid_of(const ProcessSerialNumber* psn) {
  if (!psn || psn->high != PSN_HIGH) return std::nullopt;
  return static_cast<pid_t>(psn->low);
}

// Checks the record byte by byte: any other record is refused, so a malformed one never passes.
std::optional<std::pair<std::uint32_t, bool>> read_focus_record(const std::uint8_t* record) {
  if (!record || record[0x04] != FOCUS_RECORD_BYTES) return std::nullopt;
  for (std::size_t i = 0; i < FOCUS_RECORD_BYTES; ++i) {
    if (i == 0x04 || (i >= 0x3C && i < 0x40) || i == 0x8A) continue;
    if (record[i] != (i == 0x08 ? 0x0D : 0)) return std::nullopt;
  }
  if (record[0x8A] != 1 && record[0x8A] != 2) return std::nullopt;
  std::uint32_t window = 0;
  for (int i = 3; i >= 0; --i) window = (window << 8) | record[0x3C + i];  // little-endian
  return std::pair{window, record[0x8A] == 1};
}

Status post_event_record_to(const ProcessSerialNumber* psn, const std::uint8_t* record) {
  if (auto s = fault(POST_EVENT_RECORD_TO)) return s;
  const auto pid = pid_of(psn);
  if (!pid) return PARAM_ERR;
  const auto read = read_focus_record(record);
  if (!read) return PARAM_ERR;
  const auto [window, focus] = *read;
  const Status status = world::change([&](world::World& w) -> Status {
    if (!gui_process(w, *pid)) return PROC_NOT_FOUND;
    const auto* win = world::find_window(w, window);
    if (!win || win->owner != *pid) return ILLEGAL_ARGUMENT;
    // Inside its application only (the front stays as it is): a focus record selects the window,
    // and the press that follows it (the primer pair) makes it key; the main window that had
    // resigned takes the keyboard back at once.
    if (auto* app = focus ? ax_tree::mutable_app(w, *pid) : nullptr) {
      if (const auto token = window_token(*app, window)) {
        const bool main = ax_tree::main_window(w, *app, *pid) == token;
        app->focus_pending = main ? 0 : token;
        if (main) app->resigned = 0;
      }
    }
    return 0;
  });
  if (status == 0) {
    sim::event_log::Record r;
    r.route = sim::event_log::Route::Pid;
    r.pid = *pid;
    r.window = window;
    r.action = focus ? "focus" : "defocus";
    sim::event_log::append(std::move(r));
  }
  // A defocus record: the application says it gave up the keyboard, then its main window, when
  // that is the record's window, resigns being key.
  if (status == 0 && !focus) {
    const bool notice = world::read([&](const world::World& w) {
      const auto* app = ax_tree::app_of(w, *pid);
      return app && app->knobs.posts_deactivation;
    });
    if (notice) sim::ax::post(*pid, sim::ax::APP, "AXApplicationDeactivated");
    world::change([&](world::World& w) {
      auto* app = ax_tree::mutable_app(w, *pid);
      const auto token = app ? window_token(*app, window) : 0;
      if (token == 0) return;
      app->focus_pending = 0;
      if (ax_tree::main_window(w, *app, *pid) == token) app->resigned = token;
    });
  }
  return status;
}

Status set_front_process_with_options(const ProcessSerialNumber* psn, std::uint32_t window, std::uint32_t) {
  if (auto s = fault(SET_FRONT_PROCESS_WITH_OPTIONS)) return s;
  const auto pid = pid_of(psn);
  if (!pid) return PARAM_ERR;
  return world::change([&](world::World& w) -> Status {
    auto* p = world::find_process(w, *pid);
    if (!p || !p->app || p->terminated) return PROC_NOT_FOUND;
    auto* app = ax_tree::mutable_app(w, *pid);
    std::uint32_t raise = window;
    if (raise != 0) {
      const auto* win = world::find_window(w, raise);
      if (!win || win->owner != *pid) return ILLEGAL_ARGUMENT;
    } else if (app) {
      if (const auto key = ax_tree::focused_window(w, *app, *pid)) raise = app->elements.at(key).window;
    }
    p->hidden = false;
    w.front = *pid;
    if (raise != 0) {
      world::bring_to_front(w, raise);
      if (app) {
        if (const auto token = window_token(*app, raise)) ax_tree::make_key(w, *app, *pid, token);
      }
    }
    if (app) app->resigned = 0;
    return 0;
  });
}

ConnectionId main_connection_id() { return OWN; }

Status get_window_owner(ConnectionId, std::uint32_t window, ConnectionId* owner) {
  if (auto s = fault(GET_WINDOW_OWNER)) return s;
  if (!owner) return PARAM_ERR;
  const auto pid = world::read([&](const world::World& w) -> std::optional<pid_t> {
    const auto* win = world::find_window(w, window);
    return win ? std::optional(win->owner) : std::nullopt;
  });
  if (!pid) return ILLEGAL_ARGUMENT;
  *owner = connection_of(*pid);
  return 0;
}

Status connection_get_pid(ConnectionId connection, pid_t* pid) {
  if (auto s = fault(CONNECTION_GET_PID)) return s;
  if (!pid) return PARAM_ERR;
  if (connection == OWN) {
    *pid = process::self();
    return 0;
  }
  {
    auto& s = state();
    std::lock_guard lock(s.mutex);
    if (s.connections.contains(connection)) {
      *pid = process::self();
      return 0;
    }
  }
  if (connection < APPS) return ILLEGAL_ARGUMENT;
  const pid_t candidate = world::SIM_PID_BASE + (connection - APPS);
  const bool alive = world::read([&](const world::World& w) {
    const auto* p = world::find_process(w, candidate);
    return p && !p->terminated;
  });
  if (!alive) return ILLEGAL_ARGUMENT;
  *pid = candidate;
  return 0;
}

Status find_window_and_owner(ConnectionId, std::uint32_t start, std::int32_t direction, std::int32_t, Point where,
                             Point* local, std::uint32_t* window, ConnectionId* owner) {
  if (auto s = fault(FIND_WINDOW_AND_OWNER)) return s;
  if (!local || !window || !owner) return PARAM_ERR;
  if (!(start == 0 && direction == 1) && !(start != 0 && direction == -1)) return ILLEGAL_ARGUMENT;
  return world::read([&](const world::World& w) -> Status {
    // Every window on screen counts here: this process's own and fully transparent ones too.
    auto it = w.windows.begin();
    if (start != 0) {
      it = std::find_if(w.windows.begin(), w.windows.end(), [&](const world::Window& x) { return x.number == start; });
      if (it == w.windows.end()) return ILLEGAL_ARGUMENT;
      ++it;
    }
    for (; it != w.windows.end(); ++it) {
      if (!world::effectively_on_screen(w, *it) || !it->bounds.contains(where.x, where.y)) continue;
      *window = it->number;
      *owner = connection_of(it->owner);
      *local = {where.x - it->bounds.x, where.y - it->bounds.y};
      return 0;
    }
    *window = 0;
    *owner = 0;
    *local = {};
    return 0;
  });
}

// Hands the windows ordered in since the last look to the connections that watch them.
void take_ordered_in() {
  std::vector<WindowNumber> ordered;
  const bool any = world::read([](const world::World& w) { return !w.ordered_in.empty(); });
  if (!any) return;
  world::change([&](world::World& w) { ordered.swap(w.ordered_in); });
  std::vector<std::shared_ptr<Source>> wake;
  {
    auto& s = state();
    std::lock_guard lock(s.mutex);
    for (auto& [id, c] : s.connections) {
      bool queued = false;
      for (auto window : ordered) {
        if (std::find(c.watched.begin(), c.watched.end(), window) == c.watched.end()) continue;
        c.pending.push_back(window);
        queued = true;
      }
      if (queued) {
        if (auto source = c.source.lock()) wake.push_back(std::move(source));
      }
    }
  }
  for (auto& source : wake) source->signal();
}

Status new_connection(std::int32_t, ConnectionId* out) {
  if (auto s = fault(NEW_CONNECTION)) return s;
  if (!out) return PARAM_ERR;
  auto& s = state();
  bool first = false;
  {
    std::lock_guard lock(s.mutex);
    *out = s.next_connection++;
    s.connections[*out];
    first = s.observer < 0;
    if (first) s.observer = 0;
  }
  if (first) {
    const int id = world::add_observer(take_ordered_in);
    std::lock_guard lock(s.mutex);
    s.observer = id;
  }
  return 0;
}

Status register_connection_notify_proc(ConnectionId connection, NotifyProc proc, std::uint32_t type, void* context) {
  if (auto s = fault(REGISTER_CONNECTION_NOTIFY_PROC)) return s;
  auto& s = state();
  std::lock_guard lock(s.mutex);
  auto it = s.connections.find(connection);
  if (it == s.connections.end() || !proc) return ILLEGAL_ARGUMENT;
  it->second.procs.push_back({proc, type, context});
  return 0;
}

Status request_notifications_for_windows(ConnectionId connection, const std::uint32_t* windows, std::int32_t count) {
  if (auto s = fault(REQUEST_NOTIFICATIONS_FOR_WINDOWS)) return s;
  if (count < 0 || (count > 0 && !windows)) return PARAM_ERR;
  auto& s = state();
  std::vector<std::uint32_t> all;
  {
    std::lock_guard lock(s.mutex);
    auto it = s.connections.find(connection);
    if (it == s.connections.end()) return ILLEGAL_ARGUMENT;
    it->second.watched.assign(windows, windows + count);
    for (const auto& [id, c] : s.connections) all.insert(all.end(), c.watched.begin(), c.watched.end());
  }
  world::change([&](world::World& w) { w.order_watched = std::move(all); });
  return 0;
}

Status get_event_port(ConnectionId connection, MachPortName* port) {
  if (auto s = fault(GET_EVENT_PORT)) return s;
  if (!port) return PARAM_ERR;
  auto& s = state();
  std::lock_guard lock(s.mutex);
  if (!s.connections.contains(connection)) return ILLEGAL_ARGUMENT;
  *port = static_cast<MachPortName>(connection);  // the port is named after its connection here
  return 0;
}

}  // namespace

struct ConnectionEvent {
  std::uint32_t window = 0;
};

struct MachPort {
  MachPortName name = 0;
  std::function<void()> callback;
  std::uint32_t options = 0;
};

namespace {

// Takes the next notification of the connection: its notification procedures run here, on the
// thread that drains the port, and the event that carried it comes back.
ConnectionEvent* create_next_event(ConnectionId connection) {
  auto& s = state();
  std::uint32_t window = 0;
  std::vector<Notify> procs;
  {
    std::lock_guard lock(s.mutex);
    auto it = s.connections.find(connection);
    if (it == s.connections.end() || it->second.pending.empty()) return nullptr;
    window = it->second.pending.front();
    it->second.pending.pop_front();
    procs = it->second.procs;
  }
  for (const auto& n : procs) {
    if (n.type == WINDOW_ORDERED) n.proc(WINDOW_ORDERED, &window, sizeof window, n.context);
  }
  return new ConnectionEvent{window};
}

void mach_port_set_options(MachPort* port, std::uint32_t options) {
  if (port) port->options = options;
}

pid_t responsible_pid(pid_t pid) {
  return world::read([&](const world::World& w) -> pid_t {
    const auto* p = world::find_process(w, pid);
    if (!p || p->terminated) return -1;
    return p->responsible > 0 ? p->responsible : pid;
  });
}

// objc_msgSend as the authentication call uses it.
AuthenticationMessage* msg_send(const ObjcClass* cls, Selector selector, EventRecord* record, pid_t pid,
                                std::int32_t version) {
  if (faults::check(AUTHENTICATION_SELECTOR)) return nullptr;
  if (!responds_to(cls, selector) || !record) return nullptr;
  return sim::skylight_events::make_message(record, pid, version);
}

const std::map<std::string_view, void*>& table() {
  static const std::map<std::string_view, void*> t = {
      {POST_TO_PID, reinterpret_cast<void*>(&sim::skylight_events::post_to_pid)},
      {SET_AUTHENTICATION_MESSAGE, reinterpret_cast<void*>(&sim::skylight_events::set_authentication_message)},
      {RECORD_POINTER, reinterpret_cast<void*>(&sim::skylight_events::record_pointer)},
      {SET_WINDOW_LOCATION, reinterpret_cast<void*>(&sim::skylight_events::set_window_location)},
      {SET_INTEGER_VALUE_FIELD, reinterpret_cast<void*>(&sim::skylight_events::set_integer_value_field)},
      {POST_EVENT_RECORD_TO, reinterpret_cast<void*>(&post_event_record_to)},
      {GET_PROCESS_FOR_PID, reinterpret_cast<void*>(&get_process_for_pid)},
      {SET_FRONT_PROCESS_WITH_OPTIONS, reinterpret_cast<void*>(&set_front_process_with_options)},
      {MAIN_CONNECTION_ID, reinterpret_cast<void*>(&main_connection_id)},
      {GET_WINDOW_OWNER, reinterpret_cast<void*>(&get_window_owner)},
      {CONNECTION_GET_PID, reinterpret_cast<void*>(&connection_get_pid)},
      {FIND_WINDOW_AND_OWNER, reinterpret_cast<void*>(&find_window_and_owner)},
      {NEW_CONNECTION, reinterpret_cast<void*>(&new_connection)},
      {REGISTER_CONNECTION_NOTIFY_PROC, reinterpret_cast<void*>(&register_connection_notify_proc)},
      {REQUEST_NOTIFICATIONS_FOR_WINDOWS, reinterpret_cast<void*>(&request_notifications_for_windows)},
      {GET_EVENT_PORT, reinterpret_cast<void*>(&get_event_port)},
      {CREATE_NEXT_EVENT, reinterpret_cast<void*>(&create_next_event)},
      {MACH_PORT_SET_OPTIONS, reinterpret_cast<void*>(&mach_port_set_options)},
      {MSG_SEND, reinterpret_cast<void*>(&msg_send)},
      {RESPONSIBLE_PID, reinterpret_cast<void*>(&responsible_pid)},
  };
  return t;
}

}  // namespace

void load_framework() {}

void* symbol(std::string_view name) {
  const auto& t = table();
  auto it = t.find(name);
  if (it == t.end() || is_missing(name)) return nullptr;
  return it->second;
}

bool resolvable(std::string_view name) { return symbol(name) != nullptr; }

const ObjcClass* class_named(std::string_view name) {
  if (name != AUTHENTICATION_CLASS || is_missing(name)) return nullptr;
  return &AUTH_CLASS;
}

Selector register_selector(std::string_view name) {
  auto& s = state();
  std::lock_guard lock(s.mutex);
  auto it = s.selectors.emplace(name).first;
  return reinterpret_cast<Selector>(&*it);
}

bool responds_to(const ObjcClass* cls, Selector selector) {
  if (cls != &AUTH_CLASS || !selector) return false;
  if (*reinterpret_cast<const std::string*>(selector) != AUTHENTICATION_SELECTOR) return false;
  return !is_missing(AUTHENTICATION_SELECTOR);
}

std::shared_ptr<MachPort> wrap_port(MachPortName port, std::function<void()> callback) {
  if (faults::check("mach_port_create") || !callback) return nullptr;
  auto out = std::make_shared<MachPort>();
  out->name = port;
  out->callback = std::move(callback);
  return out;
}

std::shared_ptr<Source> port_source(const std::shared_ptr<MachPort>& port) {
  if (!port || faults::check("mach_port_source")) return nullptr;
  auto source = make_source([port] { port->callback(); });
  if (!source) return nullptr;
  auto& s = state();
  bool pending = false;
  {
    std::lock_guard lock(s.mutex);
    if (auto it = s.connections.find(static_cast<ConnectionId>(port->name)); it != s.connections.end()) {
      it->second.source = source;
      pending = !it->second.pending.empty();
    }
  }
  if (pending) source->signal();
  return source;
}

void release_event(ConnectionEvent* event) { delete event; }

}  // namespace platform::skylight

namespace platform::sim::skylight {

bool known_symbol(std::string_view name) {
  using namespace platform::skylight;
  return table().contains(name) || name == AUTHENTICATION_CLASS || name == AUTHENTICATION_SELECTOR;
}

void reset_symbols() {
  auto& s = platform::skylight::state();
  std::lock_guard lock(s.mutex);
  s.missing.reset();
}

platform::skylight::ConnectionId own_connection() { return platform::skylight::OWN; }

std::vector<std::uint32_t> watched_windows(platform::skylight::ConnectionId connection) {
  auto& s = platform::skylight::state();
  std::lock_guard lock(s.mutex);
  auto it = s.connections.find(connection);
  return it == s.connections.end() ? std::vector<std::uint32_t>{} : it->second.watched;
}

bool order_in(std::uint32_t window) {
  return world::change([&](world::World& w) { return world::bring_to_front(w, window); });
}

}  // namespace platform::sim::skylight
