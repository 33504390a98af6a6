// The simulated accessibility's controls for tests and the control socket.
#include <fmt/format.h>

#include <algorithm>
#include <atomic>
#include <mutex>
#include <set>

#include "../events/log.h"
#include "objects.h"
#include "platform/ax.h"
#include "platform/world.h"
#include "scene_tree.h"
#include "sim_state.h"
#include "state.h"

namespace platform::sim::ax {
namespace {

using ax_tree::App;
using ax_tree::Element;

struct State {
  std::mutex mutex;
  std::function<void(const Message&)> hook;
  std::atomic<bool> hooked{false};  // whether `hook` is set
  std::atomic<bool> timeout_knobs{false};  // set for good by the first TIMEOUT knob
  std::set<std::string, std::less<>> missing;
};

State& state() {
  static auto* s = new State;  // never destroyed: messages may run while the process exits
  return *s;
}

// Runs `f(World&, App&)` on the application's tree; false when it has none.
template <typename F>
bool change_app(pid_t pid, F&& f) {
  return world::change([&](world::World& w) {
    App* app = ax_tree::mutable_app(w, pid);
    if (!app) return false;
    return f(w, *app);
  });
}

nlohmann::json scalar_json(const Ref& v) {
  if (auto s = platform::ax::string_utf8(v)) return *s;
  if (auto b = platform::ax::boolean_value(v)) return *b;
  if (auto i = platform::ax::number_i64(v); i && i->exact) return i->value;
  if (auto d = platform::ax::number_f64(v)) return d->value;
  return nullptr;
}

nlohmann::json node_json(const world::World& w, const App& app, pid_t pid, ax_tree::Token token, int depth) {
  const Element& e = app.elements.at(token);
  nlohmann::json out = nlohmann::json::object();
  for (auto [key, name] : {std::pair{"role", "AXRole"}, {"subrole", "AXSubrole"}, {"title", "AXTitle"},
                           {"description", "AXDescription"}, {"identifier", "AXIdentifier"}}) {
    if (const auto* v = ax_tree::stored(e, name))
      if (auto s = platform::ax::string_utf8(*v)) out[key] = *s;
  }
  if (auto t = ax_tree::window_title(w, e)) out["title"] = *t;
  if (const auto* v = ax_tree::stored(e, "AXValue")) out["value"] = scalar_json(*v);
  if (auto f = ax_tree::global_frame(w, app, token)) out["frame"] = {f->x, f->y, f->width, f->height};
  if (token != ax_tree::APP && app.focus == token) out["focused"] = true;
  if (const auto* v = ax_tree::stored(e, "AXEnabled"))
    if (auto b = platform::ax::boolean_value(*v)) out["enabled"] = *b;
  if (const auto* v = ax_tree::stored(e, "AXSelected"))
    if (auto b = platform::ax::boolean_value(*v)) out["selected"] = *b;
  if (!e.actions.empty()) out["actions"] = e.actions;
  if (!e.settable.empty()) out["settable"] = e.settable;
  std::vector<ax_tree::Token> kids;
  if (token == ax_tree::APP) {
    if (app.menu_bar) kids.push_back(app.menu_bar);
    for (auto t : ax_tree::windows(w, app)) kids.push_back(t);
    for (auto t : e.children) kids.push_back(t);
  } else {
    kids = e.children;
    if (e.open_menu) kids.push_back(e.open_menu);
  }
  if (!kids.empty() && depth < 256) {
    auto& list = out["children"] = nlohmann::json::array();
    for (auto t : kids)
      if (app.elements.contains(t)) list.push_back(node_json(w, app, pid, t, depth + 1));
  }
  return out;
}

}  // namespace

namespace detail {

void run_hook(const Message& m) {
  // Messages run far more often than hooks are set: skip the lock and the copy when none is.
  if (!state().hooked.load(std::memory_order_acquire)) return;
  std::function<void(const Message&)> hook;
  {
    std::lock_guard lock(state().mutex);
    hook = state().hook;
  }
  if (hook) hook(m);
}

void record(Entry e) {
  event_log::Record r;
  r.route = event_log::Route::Ax;
  r.pid = e.pid;
  r.window = e.window;
  r.action = std::move(e.name);
  r.token = e.token;
  r.status = e.status;
  event_log::append(std::move(r));
}

std::uint64_t journal_next() { return event_log::since(UINT64_MAX).next; }

bool missing(std::string_view symbol) {
  std::lock_guard lock(state().mutex);
  return state().missing.contains(symbol);
}

bool timeout_knobs() { return state().timeout_knobs.load(std::memory_order_acquire); }

}  // namespace detail

std::optional<std::pair<pid_t, Token>> identity(const Ref& element) {
  const auto* e = platform::ax::detail::as_element(element);
  if (!e) return std::nullopt;
  return std::pair{e->pid, e->token};
}

Ref element(pid_t pid, Token token) { return std::make_shared<platform::ax::detail::ElementObject>(pid, token); }

std::int64_t live_elements() { return platform::ax::detail::live_count(); }

Ref undecodable_value(platform::ax::ValueType type) {
  auto v = std::make_shared<platform::ax::detail::ValueObject>();
  v->kind = type;
  v->decodable = false;
  return v;
}

std::optional<Token> find(pid_t pid, std::string_view role, std::string_view title) {
  return world::read([&](const world::World& w) -> std::optional<Token> {
    const App* app = ax_tree::app_of(w, pid);
    if (!app) return std::nullopt;
    // Depth first, in the order the tree op shows.
    std::vector<Token> stack{ax_tree::APP};
    while (!stack.empty()) {
      const Token t = stack.back();
      stack.pop_back();
      auto it = app->elements.find(t);
      if (it == app->elements.end()) continue;
      const auto& e = it->second;
      const auto own = ax_tree::window_title(w, e).value_or(ax_tree::text_of(e, "AXTitle"));
      if (ax_tree::text_of(e, "AXRole") == role && (title.empty() || own == title)) return t;
      std::vector<Token> kids;
      if (t == ax_tree::APP) {
        if (app->menu_bar) kids.push_back(app->menu_bar);
        for (auto x : ax_tree::windows(w, *app)) kids.push_back(x);
        if (app->extras_menu_bar) kids.push_back(app->extras_menu_bar);
      }
      kids.insert(kids.end(), e.children.begin(), e.children.end());
      if (e.open_menu) kids.push_back(e.open_menu);
      for (auto k = kids.rbegin(); k != kids.rend(); ++k) stack.push_back(*k);
    }
    return std::nullopt;
  });
}

std::optional<Token> window_element(WindowNumber window) {
  return world::read([&](const world::World& w) -> std::optional<Token> {
    const auto* win = world::find_window(w, window);
    if (!win) return std::nullopt;
    const App* app = ax_tree::app_of(w, win->owner);
    if (!app) return std::nullopt;
    for (const auto& [t, e] : app->elements)
      if (e.window == window) return t;
    return std::nullopt;
  });
}

bool set_behaviour(pid_t pid, Behaviour behaviour) {
  return change_app(pid, [&](world::World&, App& app) {
    app.behaviour = behaviour;
    return true;
  });
}

std::optional<Behaviour> behaviour(pid_t pid) {
  return world::read([&](const world::World& w) -> std::optional<Behaviour> {
    const App* app = ax_tree::app_of(w, pid);
    if (!app) return std::nullopt;
    return app->behaviour;
  });
}

bool set_app_knobs(pid_t pid, AppKnobs knobs) {
  return change_app(pid, [&](world::World&, App& app) {
    app.knobs = knobs;
    return true;
  });
}

bool set_knob(pid_t pid, Token token, std::string_view name, Knob knob) {
  if (name == TIMEOUT) state().timeout_knobs.store(true, std::memory_order_release);
  return change_app(pid, [&](world::World&, App& app) {
    auto it = app.elements.find(token);
    if (it == app.elements.end()) return false;
    it->second.knobs[std::string(name)] = std::move(knob);
    return true;
  });
}

bool set_popup_knobs(pid_t pid, Token token, PopUpKnobs knobs) {
  return change_app(pid, [&](world::World&, App& app) {
    auto it = app.elements.find(token);
    if (it == app.elements.end()) return false;
    it->second.popup = knobs;
    return true;
  });
}

bool clear_knob(pid_t pid, Token token, std::string_view name) {
  return change_app(pid, [&](world::World&, App& app) {
    auto it = app.elements.find(token);
    if (it == app.elements.end()) return false;
    return it->second.knobs.erase(std::string(name)) != 0;
  });
}

bool set_attribute(pid_t pid, Token token, std::string_view name, Ref value) {
  return change_app(pid, [&](world::World&, App& app) {
    auto it = app.elements.find(token);
    if (it == app.elements.end()) return false;
    if (value) it->second.attributes[std::string(name)] = std::move(value);
    else it->second.attributes.erase(std::string(name));
    return true;
  });
}

std::expected<Token, std::string> add_element(pid_t pid, Token parent, const nlohmann::json& element) {
  return world::change([&](world::World& w) -> std::expected<Token, std::string> {
    auto t = ax_tree::add_element(w, pid, parent, element);
    if (!t) return std::unexpected(t.error().place.empty() ? t.error().what : fmt::format("{}: {}", t.error().place, t.error().what));
    return *t;
  });
}

std::optional<ServiceSheet> add_service_sheet(pid_t pid, WindowNumber window, const ServiceSheetOptions& options) {
  return world::change([&](world::World& w) -> std::optional<ServiceSheet> {
    const auto* parent_window = world::find_window(w, window);
    App* app = ax_tree::mutable_app(w, pid);
    if (!parent_window || parent_window->owner != pid || !app) return std::nullopt;
    ax_tree::Token parent = 0;
    for (const auto& [t, e] : app->elements)
      if (e.window == window && e.parent == ax_tree::APP) parent = t;
    if (parent == 0) return std::nullopt;
    const Rect p = parent_window->bounds;
    const Rect bounds{p.x + 50, p.y + 28, std::max(p.width - 100, 200.0), 180};

    world::Process process;
    process.name = "Open and Save Panel Service";
    process.bundle_id = options.bundle_id;
    process.policy = ActivationPolicy::Prohibited;
    process.responsible = options.responsible ? pid : 0;
    ServiceSheet out;
    out.service = world::add_process(w, process);
    // Both windows sit just above the window the sheet belongs to, the service's in front.
    const auto place = [&](pid_t owner) {
      world::Window win;
      win.owner = owner;
      win.bounds = bounds;
      const auto number = world::add_window(w, win);
      auto it = std::find_if(w.windows.begin(), w.windows.end(), [&](const world::Window& x) { return x.number == number; });
      auto moved = *it;
      w.windows.erase(it);
      auto at = std::find_if(w.windows.begin(), w.windows.end(), [&](const world::Window& x) { return x.number == window; });
      w.windows.insert(at, std::move(moved));
      return number;
    };
    out.sheet_window = place(options.hosted ? out.service : pid);
    out.service_window = options.hosted ? out.sheet_window : place(out.service);
    const nlohmann::json sheet = {
        {"role", "AXSheet"},
        {"window", out.sheet_window},
        {"children",
         {{{"role", "AXTextField"}, {"value", ""}, {"frame", {bounds.x + 20, bounds.y + 40, bounds.width - 40, 24}},
           {"settable", {"AXValue"}}, {"actions", {"AXConfirm"}}},
          {{"role", "AXButton"}, {"title", "Save"}, {"frame", {bounds.x + bounds.width - 100, bounds.y + 140, 80, 24}},
           {"actions", {"AXPress"}}}}}};
    auto t = ax_tree::add_element(w, pid, parent, sheet);
    if (!t) return std::nullopt;
    app = ax_tree::mutable_app(w, pid);
    out.sheet = *t;
    out.field = app->elements.at(out.sheet).children.front();
    app->focus = out.field;
    return out;
  });
}

bool destroy(pid_t pid, Token token) {
  if (token == APP) return false;
  return change_app(pid, [&](world::World& w, App& app) {
    if (!app.elements.contains(token)) return false;
    ax_tree::remove_subtree(w, app, token);
    return true;
  });
}

std::optional<Token> recreate(pid_t pid, Token token) {
  if (token == APP) return std::nullopt;
  return world::change([&](world::World& w) -> std::optional<Token> {
    App* app = ax_tree::mutable_app(w, pid);
    if (!app || !app->elements.contains(token)) return std::nullopt;
    auto node = app->elements.extract(token);
    const Token fresh = ax_tree::take_token(*app);
    node.key() = fresh;
    node.mapped().token = fresh;
    app->elements.insert(std::move(node));
    auto& e = app->elements.at(fresh);
    for (auto c : e.children) app->elements.at(c).parent = fresh;
    if (e.menu) app->elements.at(e.menu).parent = fresh;
    if (e.open_menu) app->elements.at(e.open_menu).parent = fresh;
    if (auto p = app->elements.find(e.parent); p != app->elements.end())
      std::replace(p->second.children.begin(), p->second.children.end(), token, fresh);
    if (app->focus == token) app->focus = fresh;
    if (app->main == token) app->main = fresh;
    if (app->menu_bar == token) app->menu_bar = fresh;
    if (app->extras_menu_bar == token) app->extras_menu_bar = fresh;
    return fresh;
  });
}

void set_missing(std::string_view symbol, bool missing) {
  std::lock_guard lock(state().mutex);
  if (missing) state().missing.insert(std::string(symbol));
  else state().missing.erase(std::string(symbol));
}

void set_message_hook(std::function<void(const Message&)> hook) {
  std::lock_guard lock(state().mutex);
  state().hooked.store(static_cast<bool>(hook), std::memory_order_release);
  state().hook = std::move(hook);
}

std::vector<Entry> journal(std::uint64_t since) {
  std::vector<Entry> out;
  for (auto& r : event_log::since(since).records)
    if (r.route == event_log::Route::Ax) out.push_back({r.seq, r.pid, r.token, r.window, std::move(r.action), r.status.value_or(0)});
  return out;
}

// The key window: the main window, or the sheet shown on it.
std::optional<WindowNumber> focused_window(pid_t pid) {
  return world::read([&](const world::World& w) -> std::optional<WindowNumber> {
    const App* app = ax_tree::app_of(w, pid);
    if (!app) return std::nullopt;
    const auto t = ax_tree::focused_window(w, *app, pid);
    if (!t) return std::nullopt;
    return app->elements.at(t).window;
  });
}

std::expected<nlohmann::json, std::string> tree_json(WindowNumber window) {
  return world::read([&](const world::World& w) -> std::expected<nlohmann::json, std::string> {
    const auto* win = world::find_window(w, window);
    if (!win) return std::unexpected(fmt::format("There is no window {}.", window));
    const App* app = ax_tree::app_of(w, win->owner);
    if (app)
      for (const auto& [t, e] : app->elements)
        if (e.window == window) return node_json(w, *app, win->owner, t, 0);
    return std::unexpected(fmt::format("Window {} has no accessibility element.", window));
  });
}

std::expected<nlohmann::json, std::string> tree_json_of_app(pid_t pid) {
  return world::read([&](const world::World& w) -> std::expected<nlohmann::json, std::string> {
    const App* app = ax_tree::app_of(w, pid);
    if (!app) return std::unexpected(fmt::format("The application {} has no accessibility tree.", pid));
    return node_json(w, *app, pid, ax_tree::APP, 0);
  });
}

}  // namespace platform::sim::ax
