// The window server's answers, read from the simulated world.
#include "platform/window_server.h"

#include <cerrno>

#include "platform/faults.h"
#include "platform/world.h"

namespace platform::window_server {
namespace {

DisplayInfo info(const world::Display& d) {
  return {d.id, d.bounds, d.main, d.online, d.online && !d.asleep, d.builtin, d.asleep, d.scale};
}

const world::Display* find_display(const world::World& w, DisplayId id) {
  for (auto& d : w.displays)
    if (d.id == id) return &d;
  return nullptr;
}

// The display queries share one fault; those that cannot fail then answer "nothing".
bool display_fault() { return faults::check("displays").has_value(); }

template <typename Keep>
std::expected<std::vector<DisplayId>, int> display_ids(Keep keep) {
  if (auto status = faults::check("displays")) return std::unexpected(*status ? *status : EIO);
  return world::read([&](const world::World& w) {
    std::vector<DisplayId> out;
    // The main display comes first, as on the platform.
    if (auto* m = world::main_display(w); m && keep(*m)) out.push_back(m->id);
    for (auto& d : w.displays)
      if (!d.main && keep(d)) out.push_back(d.id);
    return out;
  });
}

bool listed(const world::World& w, const world::Window& win, ListOption option) {
  return option == ListOption::All ||
         (world::effectively_on_screen(w, win) && win.layer > world::level::DESKTOP_ICON);
}

// Merges test overrides into a dictionary: null removes a key; a non-object replaces it all.
void apply_overrides(nlohmann::json& entry, const nlohmann::json& overrides) {
  if (overrides.is_null()) return;
  if (!overrides.is_object()) {
    entry = overrides;
    return;
  }
  for (auto& [k, v] : overrides.items()) {
    if (v.is_null()) {
      entry.erase(k);
    } else {
      entry[k] = v;
    }
  }
}

nlohmann::json entry_of(const world::World& w, const world::Window& win) {
  nlohmann::json e = {
      {key::NUMBER, win.number},
      {key::OWNER_PID, win.owner},
      {key::LAYER, win.layer},
      {key::ALPHA, win.alpha},
      {key::BOUNDS, {{"X", win.bounds.x}, {"Y", win.bounds.y}, {"Width", win.bounds.width}, {"Height", win.bounds.height}}},
  };
  if (auto* p = world::find_process(w, win.owner)) e[key::OWNER_NAME] = p->name;
  if (world::effectively_on_screen(w, win)) e[key::IS_ON_SCREEN] = true;
  if (w.permissions.screen_recording) e[key::NAME] = win.title;
  if (win.sharing) e[key::SHARING_STATE] = static_cast<int>(*win.sharing);
  apply_overrides(e, win.overrides);
  return e;
}

}  // namespace

std::optional<nlohmann::json> window_list_entries(ListOption option) {
  if (faults::check("window_list")) return std::nullopt;
  return world::read([&](const world::World& w) {
    auto out = nlohmann::json::array();
    for (auto& win : w.windows) {
      if (!listed(w, win, option)) continue;
      out.push_back(entry_of(w, win));
    }
    return std::optional<nlohmann::json>(std::move(out));
  });
}

std::optional<nlohmann::json> window_list_entries_including(WindowNumber number) {
  if (faults::check("window_list")) return std::nullopt;
  return world::read([&](const world::World& w) {
    auto out = nlohmann::json::array();
    if (const auto* win = world::find_window(w, number)) out.push_back(entry_of(w, *win));
    return std::optional<nlohmann::json>(std::move(out));
  });
}

std::optional<nlohmann::json> window_list_entries_above(WindowNumber number) {
  if (faults::check("window_list")) return std::nullopt;
  return world::read([&](const world::World& w) {
    auto out = nlohmann::json::array();
    if (!world::find_window(w, number)) return std::optional<nlohmann::json>(std::move(out));
    for (auto& win : w.windows) {
      if (win.number == number) break;
      if (listed(w, win, ListOption::OnScreenOnly)) out.push_back(entry_of(w, win));
    }
    return std::optional<nlohmann::json>(std::move(out));
  });
}

std::optional<std::vector<WindowInfo>> window_list(ListOption option) {
  if (faults::check("window_list")) return std::nullopt;
  return world::read([&](const world::World& w) {
    std::vector<WindowInfo> out;
    for (auto& win : w.windows) {
      if (!listed(w, win, option)) continue;
      const bool visible = world::effectively_on_screen(w, win);
      WindowInfo i;
      i.number = win.number;
      i.owner_pid = win.owner;
      if (auto* p = world::find_process(w, win.owner)) i.owner_name = p->name;
      i.bounds = win.bounds;
      i.layer = win.layer;
      i.alpha = win.alpha;
      i.on_screen = visible;
      if (w.permissions.screen_recording) i.name = win.title;
      i.sharing = win.sharing;
      out.push_back(std::move(i));
    }
    return out;
  });
}

int window_level(LevelKey key) {
  switch (key) {
    case LevelKey::Desktop: return world::level::DESKTOP;
    case LevelKey::DesktopIcon: return world::level::DESKTOP_ICON;
    case LevelKey::Normal: return world::level::NORMAL;
    case LevelKey::Floating: return world::level::FLOATING;
    case LevelKey::Dock: return world::level::DOCK;
    case LevelKey::MainMenu: return world::level::MAIN_MENU;
    case LevelKey::Status: return world::level::STATUS;
    case LevelKey::PopUpMenu: return world::level::POP_UP_MENU;
    case LevelKey::ScreenSaver: return world::level::SCREEN_SAVER;
  }
  return world::level::NORMAL;
}

DisplayId main_display() {
  if (display_fault()) return 0;
  return world::read([](const world::World& w) -> DisplayId {
    auto* m = world::main_display(w);
    return m ? m->id : 0;
  });
}

std::optional<DisplayInfo> display(DisplayId id) {
  if (display_fault()) return std::nullopt;
  return world::read([&](const world::World& w) -> std::optional<DisplayInfo> {
    auto* d = find_display(w, id);
    if (!d) return std::nullopt;
    return info(*d);
  });
}

std::optional<Rect> display_bounds(DisplayId id) {
  auto d = display(id);
  if (!d) return std::nullopt;
  return d->bounds;
}

bool display_is_asleep(DisplayId id) {
  auto d = display(id);
  return d && d->asleep;
}

bool display_is_builtin(DisplayId id) {
  auto d = display(id);
  return d && d->builtin;
}

std::expected<std::vector<DisplayId>, int> active_displays() {
  return display_ids([](const world::Display& d) { return d.online && !d.asleep; });
}

std::expected<std::vector<DisplayId>, int> online_displays() {
  return display_ids([](const world::Display& d) { return d.online; });
}

std::expected<std::vector<DisplayId>, int> displays_with_point(double x, double y) {
  return display_ids([&](const world::Display& d) { return d.online && d.bounds.contains(x, y); });
}

std::expected<std::vector<DisplayId>, int> displays_with_rect(const Rect& rect) {
  return display_ids([&](const world::Display& d) { return d.online && d.bounds.overlaps(rect); });
}

std::optional<SessionInfo> session() {
  if (faults::check("session")) return std::nullopt;
  return world::read([](const world::World& w) -> std::optional<SessionInfo> {
    if (!w.session.exists) return std::nullopt;
    return SessionInfo{w.session.on_console, w.session.locked, w.session.user_id, w.session.user_name};
  });
}

std::optional<nlohmann::json> session_dictionary() {
  if (faults::check("session")) return std::nullopt;
  return world::read([](const world::World& w) -> std::optional<nlohmann::json> {
    if (!w.session.exists) return std::nullopt;
    nlohmann::json d = {
        {key::SESSION_ON_CONSOLE, w.session.on_console},
        {key::SESSION_USER_ID, w.session.user_id},
        {key::SESSION_USER_NAME, w.session.user_name},
    };
    if (w.session.locked) d[key::SESSION_SCREEN_LOCKED] = true;
    apply_overrides(d, w.session.overrides);
    return d;
  });
}

}  // namespace platform::window_server
