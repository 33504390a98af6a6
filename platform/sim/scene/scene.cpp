// Reading scenes: JSON to a World, refusing anything malformed with the file, the place and
// the fault.
#include "platform/scene.h"

#include "platform/skylight.h"
#include "platform/workspace.h"

#include "../ax/scene_tree.h"
#include "../regions.h"
#include "pointer.h"

#include <fmt/format.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <initializer_list>
#include <map>
#include <optional>
#include <nlohmann/json.hpp>
#include <set>
#include <vector>

namespace platform::scene {
namespace {

using nlohmann::json;

// Thrown inside this file only; parse() turns it into the refusal.
struct Refusal {
  std::string place;
  std::string what;
};

using scene_pointer::child;
using scene_pointer::type_name;

[[noreturn]] void refuse(const std::string& place, std::string what) { throw Refusal{place.empty() ? "/" : place, std::move(what)}; }

void expect_object(const json& v, const std::string& place, std::initializer_list<std::string_view> keys) {
  if (!v.is_object()) refuse(place, fmt::format("expected an object, found {}", type_name(v)));
  for (auto& [key, _] : v.items()) {
    if (std::find(keys.begin(), keys.end(), key) == keys.end()) refuse(child(place, key), "unknown key");
  }
}

const json* member(const json& obj, std::string_view key) {
  auto it = obj.find(key);
  return it == obj.end() ? nullptr : &*it;
}

bool read_bool(const json& obj, const std::string& place, std::string_view key, bool fallback) {
  const json* v = member(obj, key);
  if (!v) return fallback;
  if (!v->is_boolean()) refuse(child(place, key), fmt::format("expected true or false, found {}", type_name(*v)));
  return v->get<bool>();
}

double read_number(const json& obj, const std::string& place, std::string_view key, double fallback) {
  const json* v = member(obj, key);
  if (!v) return fallback;
  if (!v->is_number()) refuse(child(place, key), fmt::format("expected a number, found {}", type_name(*v)));
  return v->get<double>();
}

std::int64_t read_integer(const json& obj, const std::string& place, std::string_view key, std::int64_t fallback,
                          std::int64_t lo, std::int64_t hi) {
  const json* v = member(obj, key);
  if (!v) return fallback;
  if (!v->is_number_integer()) refuse(child(place, key), fmt::format("expected a whole number, found {}", type_name(*v)));
  std::int64_t n = 0;
  if (v->is_number_unsigned()) {
    const auto u = v->get<std::uint64_t>();
    if (u > static_cast<std::uint64_t>(hi)) refuse(child(place, key), fmt::format("must be between {} and {}", lo, hi));
    n = static_cast<std::int64_t>(u);
  } else {
    n = v->get<std::int64_t>();
  }
  if (n < lo || n > hi) refuse(child(place, key), fmt::format("must be between {} and {}", lo, hi));
  return n;
}

std::string read_string(const json& obj, const std::string& place, std::string_view key, std::string fallback) {
  const json* v = member(obj, key);
  if (!v) return fallback;
  if (!v->is_string()) refuse(child(place, key), fmt::format("expected a string, found {}", type_name(*v)));
  return v->get<std::string>();
}

Rect read_rect(const json& obj, const std::string& place, std::string_view key, bool required) {
  const json* v = member(obj, key);
  const auto at = child(place, key);
  if (!v) {
    if (required) refuse(at, "missing: expected [x, y, width, height]");
    return {};
  }
  if (!v->is_array() || v->size() != 4 || !std::all_of(v->begin(), v->end(), [](const json& n) { return n.is_number(); }))
    refuse(at, "expected [x, y, width, height] as four numbers");
  Rect r{(*v)[0].get<double>(), (*v)[1].get<double>(), (*v)[2].get<double>(), (*v)[3].get<double>()};
  if (r.width < 0 || r.height < 0) refuse(at, "width and height must not be negative");
  return r;
}

template <typename E>
E read_enum(const json& obj, const std::string& place, std::string_view key, E fallback,
            std::initializer_list<std::pair<std::string_view, E>> names) {
  const json* v = member(obj, key);
  if (!v) return fallback;
  std::string choices;
  for (auto& [n, _] : names) choices += fmt::format("{}\"{}\"", choices.empty() ? "" : ", ", n);
  if (v->is_string()) {
    for (auto& [n, e] : names)
      if (*v == n) return e;
  }
  refuse(child(place, key), fmt::format("expected one of {}", choices));
}

const json& required_array(const json& obj, const std::string& place, std::string_view key, bool required) {
  static const json empty = json::array();
  const json* v = member(obj, key);
  if (!v) {
    if (required) refuse(child(place, key), "missing: expected an array");
    return empty;
  }
  if (!v->is_array()) refuse(child(place, key), fmt::format("expected an array, found {}", type_name(*v)));
  return *v;
}

void read_displays(const json& root, world::World& w) {
  const auto& list = required_array(root, "", "displays", true);
  if (list.empty()) refuse("/displays", "a desktop needs at least one display");
  std::set<DisplayId> ids;
  int mains = 0;
  for (std::size_t i = 0; i < list.size(); ++i) {
    const auto at = child("/displays", i);
    const auto& d = list[i];
    expect_object(d, at, {"id", "bounds", "main", "online", "builtin", "asleep", "scale"});
    world::Display out;
    out.id = static_cast<DisplayId>(read_integer(d, at, "id", static_cast<std::int64_t>(i + 1), 1, 0xFFFFFFFF));
    if (!ids.insert(out.id).second) refuse(child(at, "id"), fmt::format("display id {} is used twice", out.id));
    out.bounds = read_rect(d, at, "bounds", true);
    out.main = read_bool(d, at, "main", false);
    out.online = read_bool(d, at, "online", true);
    out.builtin = read_bool(d, at, "builtin", false);
    out.asleep = read_bool(d, at, "asleep", false);
    out.scale = read_number(d, at, "scale", 2.0);
    if (!(out.scale > 0)) refuse(child(at, "scale"), "must be above 0");
    if (out.main && ++mains > 1) refuse(child(at, "main"), "only one display can be the main display");
    w.displays.push_back(out);
  }
  if (mains == 0) w.displays.front().main = true;
}

// "icon": [r, g, b] or [r, g, b, a], 0 to 255. Absent: a colour of the application's own, made
// from its bundle path.
workspace::IconLook read_icon(const json& obj, const std::string& place, const std::string& bundle_path) {
  const json* v = member(obj, "icon");
  if (!v) {
    const auto h = std::hash<std::string>{}(bundle_path);
    return workspace::IconLook{static_cast<std::uint8_t>(h), static_cast<std::uint8_t>(h >> 8), static_cast<std::uint8_t>(h >> 16), 255};
  }
  const auto at = child(place, "icon");
  const bool ok = v->is_array() && (v->size() == 3 || v->size() == 4) && std::all_of(v->begin(), v->end(), [](const json& n) {
                    return n.is_number_integer() && n.get<std::int64_t>() >= 0 && n.get<std::int64_t>() <= 255;
                  });
  if (!ok) refuse(at, "expected [red, green, blue] or [red, green, blue, alpha], each 0 to 255");
  auto c = [&](std::size_t i) { return static_cast<std::uint8_t>((*v)[i].get<int>()); };
  return workspace::IconLook{c(0), c(1), c(2), v->size() == 4 ? c(3) : std::uint8_t{255}};
}

void add_installed(world::World& w, world::Installed inst, const std::string& at) {
  if (!inst.bundle_path.starts_with('/')) refuse(child(at, "bundle_path"), "expected an absolute path");
  for (auto& other : w.installed) {
    if (other.bundle_path == inst.bundle_path)
      refuse(child(at, "bundle_path"), fmt::format("\"{}\" is installed twice", inst.bundle_path));
    if (!inst.bundle_id.empty() && other.bundle_id == inst.bundle_id)
      refuse(child(at, "bundle_id"), fmt::format("\"{}\" is installed twice", inst.bundle_id));
  }
  w.installed.push_back(std::move(inst));
}

// Milliseconds, or null for never.
std::optional<std::int64_t> read_delay(const json& obj, const std::string& place, std::string_view key,
                                       std::optional<std::int64_t> fallback) {
  const json* v = member(obj, key);
  if (!v) return fallback;
  if (v->is_null()) return std::nullopt;
  return read_integer(obj, place, key, 0, 0, 24LL * 3600 * 1000);
}

// Applications installed but not running.
void read_installed(const json& root, world::World& w) {
  const auto& list = required_array(root, "", "installed", false);
  for (std::size_t i = 0; i < list.size(); ++i) {
    const auto at = child("/installed", i);
    const auto& a = list[i];
    expect_object(a, at,
                  {"name", "bundle_id", "bundle_path", "policy", "icon", "start_ms", "handler_ms", "handler_error",
                   "window_ms", "activates", "window", "menu_bar"});
    world::Installed inst;
    inst.name = read_string(a, at, "name", "");
    if (inst.name.empty()) refuse(child(at, "name"), "missing: every application needs a name");
    inst.bundle_id = read_string(a, at, "bundle_id", "");
    inst.bundle_path = read_string(a, at, "bundle_path", "");
    if (inst.bundle_path.empty()) refuse(child(at, "bundle_path"), "missing: an installed application needs a bundle path");
    inst.policy = read_enum(a, at, "policy", ActivationPolicy::Regular,
                            {{"regular", ActivationPolicy::Regular},
                             {"accessory", ActivationPolicy::Accessory},
                             {"prohibited", ActivationPolicy::Prohibited}});
    inst.icon = read_icon(a, at, inst.bundle_path);
    inst.launching.start_ms = read_integer(a, at, "start_ms", 0, 0, 24LL * 3600 * 1000);
    inst.launching.handler_ms = read_delay(a, at, "handler_ms", 0);
    inst.launching.handler_error = read_string(a, at, "handler_error", "");
    inst.launching.window_ms = read_delay(a, at, "window_ms", std::nullopt);
    inst.launching.activates = read_bool(a, at, "activates", false);
    if (const json* win = member(a, "window")) {
      const auto wat = child(at, "window");
      expect_object(*win, wat, {"title", "bounds", "tree"});
      inst.window_title = read_string(*win, wat, "title", inst.name);
      inst.window_bounds = read_rect(*win, wat, "bounds", true);
      if (const json* tree = member(*win, "tree")) inst.window_tree = *tree;
    } else if (inst.launching.window_ms) {
      refuse(child(at, "window"), "missing: \"window_ms\" needs a window");
    }
    if (const json* bar = member(a, "menu_bar")) {
      if (!bar->is_array()) refuse(child(at, "menu_bar"), fmt::format("expected an array, found {}", type_name(*bar)));
      inst.menu_bar = *bar;
    }
    for (auto& p : w.processes)
      if (!inst.bundle_id.empty() && p.bundle_id == inst.bundle_id)
        refuse(child(at, "bundle_id"), fmt::format("\"{}\" is used twice", inst.bundle_id));
    add_installed(w, std::move(inst), at);
  }
}

// "links": {"/link/path": "/target/path"}: symbolic links of the file system, both absolute.
void read_links(const json& root, world::World& w) {
  const json* v = member(root, "links");
  if (!v) return;
  if (!v->is_object()) refuse("/links", fmt::format("expected an object, found {}", type_name(*v)));
  for (auto& [from, to] : v->items()) {
    const auto at = child("/links", from);
    if (!from.starts_with('/') || from.size() < 2 || from.ends_with('/')) refuse(at, "a link is an absolute path");
    if (!to.is_string() || !to.get_ref<const std::string&>().starts_with('/'))
      refuse(at, "expected the absolute path the link points to");
    w.links[from] = to.get<std::string>();
  }
}
const world::Process* find_app(const world::World& w, const std::string& ref);

void read_applications(const json& root, world::World& w) {
  const auto& list = required_array(root, "", "applications", false);
  std::vector<world::Process> out;
  std::set<pid_t> given;
  for (std::size_t i = 0; i < list.size(); ++i) {
    const auto at = child("/applications", i);
    const auto& a = list[i];
    expect_object(a, at,
                  {"name", "bundle_id", "bundle_path", "executable_path", "policy", "hidden", "pid", "started_ms", "app",
                   "menu_bar", "children", "extras_menu_bar", "icon", "responsible", "bundle_files", "regions",
                   "regions_unreadable"});
    world::Process p;
    p.name = read_string(a, at, "name", "");
    if (p.name.empty()) refuse(child(at, "name"), "missing: every application needs a name");
    p.bundle_id = read_string(a, at, "bundle_id", "");
    p.bundle_path = read_string(a, at, "bundle_path", "");
    p.executable_path = read_string(a, at, "executable_path",
                                    p.bundle_path.empty() ? "" : fmt::format("{}/Contents/MacOS/{}", p.bundle_path, p.name));
    p.policy = read_enum(a, at, "policy", ActivationPolicy::Regular,
                         {{"regular", ActivationPolicy::Regular},
                          {"accessory", ActivationPolicy::Accessory},
                          {"prohibited", ActivationPolicy::Prohibited}});
    p.hidden = read_bool(a, at, "hidden", false);
    p.app = read_bool(a, at, "app", true);
    p.pid = static_cast<pid_t>(read_integer(a, at, "pid", 0, 0, 0x7FFFFFFF));
    if (p.pid != 0 && !world::is_simulated_pid(p.pid))
      refuse(child(at, "pid"), fmt::format("simulated pids start at {}", world::SIM_PID_BASE));
    if (p.pid != 0 && !given.insert(p.pid).second) refuse(child(at, "pid"), fmt::format("pid {} is used twice", p.pid));
    p.started_ms = read_integer(a, at, "started_ms", 0, 0, INT64_MAX);
    // Regular files inside the bundle, as paths relative to it ("Contents/MacOS/XUL").
    if (const json* files = member(a, "bundle_files")) {
      if (p.bundle_path.empty()) refuse(child(at, "bundle_files"), "only an application with a bundle path has bundle files");
      if (!files->is_array()) refuse(child(at, "bundle_files"), "expected an array of relative paths");
      for (std::size_t f = 0; f < files->size(); ++f) {
        const auto& file = (*files)[f];
        if (!file.is_string() || file.get_ref<const std::string&>().empty() || file.get_ref<const std::string&>().starts_with('/'))
          refuse(child(child(at, "bundle_files"), f), "expected a path relative to the bundle");
        w.files.insert(fmt::format("{}/{}", p.bundle_path, file.get<std::string>()));
      }
    }
    if (const json* list = member(a, "regions")) {
      auto regions = sim::regions::read(*list);
      if (!regions) refuse(child(at, "regions") + regions.error().place, regions.error().what);
      p.regions = std::move(*regions);
    }
    p.regions_unreadable = read_bool(a, at, "regions_unreadable", false);
    // A running application with a bundle is installed as well.
    if (!p.bundle_path.empty() && p.app) {
      world::Installed inst;
      inst.bundle_path = p.bundle_path;
      inst.bundle_id = p.bundle_id;
      inst.name = p.name;
      inst.policy = p.policy;
      inst.icon = read_icon(a, at, p.bundle_path);
      if (const json* bar = member(a, "menu_bar")) inst.menu_bar = *bar;
      add_installed(w, std::move(inst), at);
    } else if (member(a, "icon")) {
      refuse(child(at, "icon"), "only an application with a bundle path has an icon");
    }
    if (!p.bundle_id.empty()) {
      for (auto& other : out)
        if (other.bundle_id == p.bundle_id)
          refuse(child(at, "bundle_id"), fmt::format("\"{}\" is used twice", p.bundle_id));
    }
    out.push_back(std::move(p));
  }
  // Pids given in the scene first, so that generated ones never take them.
  std::vector<pid_t> pids;
  for (auto& p : out) {
    if (p.pid == 0) {
      while (given.count(w.next_pid) != 0) ++w.next_pid;
      p.pid = w.next_pid++;
    }
    pids.push_back(world::add_process(w, std::move(p)));
  }
  // A service process names the application it works for, by bundle identifier or name.
  for (std::size_t i = 0; i < list.size(); ++i) {
    const auto at = child("/applications", i);
    const auto host = read_string(list[i], at, "responsible", "");
    if (host.empty()) continue;
    const auto* h = find_app(w, host);
    if (!h) refuse(child(at, "responsible"), fmt::format("no application \"{}\"", host));
    world::find_process(w, pids[i])->responsible = h->pid;
  }
}

// An application named by bundle identifier, or else by name.
const world::Process* find_app(const world::World& w, const std::string& ref) {
  for (auto& p : w.processes)
    if (!p.bundle_id.empty() && p.bundle_id == ref) return &p;
  for (auto& p : w.processes)
    if (p.name == ref) return &p;
  return nullptr;
}

// Returns the windows' numbers in the scene's order.
std::vector<WindowNumber> read_windows(const json& root, world::World& w) {
  const auto& list = required_array(root, "", "windows", false);
  std::vector<world::Window> out;
  for (std::size_t i = 0; i < list.size(); ++i) {
    const auto at = child("/windows", i);
    const auto& v = list[i];
    expect_object(v, at, {"owner", "number", "title", "bounds", "layer", "alpha", "on_screen", "sharing", "hit_through",
                         "tree"});
    world::Window win;
    const auto owner = read_string(v, at, "owner", "");
    if (owner.empty()) refuse(child(at, "owner"), "missing: expected the bundle identifier or name of an application");
    const auto* p = find_app(w, owner);
    if (!p) refuse(child(at, "owner"), fmt::format("no application \"{}\"", owner));
    win.owner = p->pid;
    win.number = static_cast<WindowNumber>(read_integer(v, at, "number", 0, 1, 0xFFFFFFFF));
    for (auto& other : out)
      if (win.number != 0 && other.number == win.number)
        refuse(child(at, "number"), fmt::format("window number {} is used twice", win.number));
    win.title = read_string(v, at, "title", "");
    win.bounds = read_rect(v, at, "bounds", true);
    win.layer = static_cast<int>(read_integer(v, at, "layer", world::level::NORMAL, INT32_MIN, INT32_MAX));
    win.alpha = read_number(v, at, "alpha", 1.0);
    if (win.alpha < 0 || win.alpha > 1) refuse(child(at, "alpha"), "must be between 0 and 1");
    win.on_screen = read_bool(v, at, "on_screen", true);
    win.hit_through = read_bool(v, at, "hit_through", false);
    if (const json* s = member(v, "sharing"); s && s->is_null()) {
      win.sharing.reset();
    } else {
      win.sharing = read_enum(v, at, "sharing", Sharing::ReadOnly,
                              {{"none", Sharing::None}, {"read_only", Sharing::ReadOnly}, {"read_write", Sharing::ReadWrite}});
    }
    out.push_back(std::move(win));
  }
  // Numbers given in the scene first, so that generated ones never take them.
  for (auto& win : out)
    if (win.number != 0) w.next_window = std::max(w.next_window, win.number + 1);
  for (auto& win : out)
    if (win.number == 0) win.number = w.next_window++;
  std::vector<WindowNumber> numbers;
  for (auto& win : out) numbers.push_back(win.number);
  std::stable_sort(out.begin(), out.end(), [](const auto& a, const auto& b) { return a.layer > b.layer; });
  w.windows = std::move(out);
  return numbers;
}

world::World read_world(const json& root) {
  expect_object(root, "",
                {"os", "session", "permissions", "displays", "applications", "windows", "front", "preferences",
                 "skylight_missing", "installed", "links"});
  world::World w;
  if (const json* os = member(root, "os")) {
    expect_object(*os, "/os", {"major", "minor", "patch"});
    w.os.major = static_cast<int>(read_integer(*os, "/os", "major", 14, 0, 1000));
    w.os.minor = static_cast<int>(read_integer(*os, "/os", "minor", 0, 0, 1000));
    w.os.patch = static_cast<int>(read_integer(*os, "/os", "patch", 0, 0, 1000));
  }
  if (const json* s = member(root, "session")) {
    expect_object(*s, "/session", {"exists", "on_console", "locked", "user_id", "user_name"});
    w.session.exists = read_bool(*s, "/session", "exists", true);
    w.session.on_console = read_bool(*s, "/session", "on_console", true);
    w.session.locked = read_bool(*s, "/session", "locked", false);
    w.session.user_id = static_cast<std::uint32_t>(read_integer(*s, "/session", "user_id", 501, 0, 0xFFFFFFFF));
    w.session.user_name = read_string(*s, "/session", "user_name", "person");
  }
  if (const json* p = member(root, "permissions")) {
    expect_object(*p, "/permissions", {"accessibility", "screen_recording", "listen_event"});
    w.permissions.accessibility = read_bool(*p, "/permissions", "accessibility", true);
    w.permissions.screen_recording = read_bool(*p, "/permissions", "screen_recording", true);
    w.permissions.listen_event = read_bool(*p, "/permissions", "listen_event", true);
  }
  if (const json* p = member(root, "preferences")) {
    if (!p->is_object()) refuse("/preferences", fmt::format("expected an object, found {}", type_name(*p)));
    for (auto& [name, value] : p->items()) {
      if (!value.is_number() && !value.is_string()) {
        refuse(child("/preferences", name), fmt::format("expected a number or a string, found {}", type_name(value)));
      }
      w.preferences[name] = value;
    }
  }
  if (const json* m = member(root, "skylight_missing")) {
    if (!m->is_array()) refuse("/skylight_missing", fmt::format("expected an array, found {}", type_name(*m)));
    for (std::size_t i = 0; i < m->size(); ++i) {
      if (!(*m)[i].is_string()) {
        refuse(child("/skylight_missing", i), fmt::format("expected a string, found {}", type_name((*m)[i])));
      }
      const auto& name = (*m)[i].get_ref<const std::string&>();
      if (!sim::skylight::known_symbol(name)) {
        refuse(child("/skylight_missing", i), fmt::format("no window-server symbol \"{}\"", name));
      }
      w.skylight_missing.push_back(name);
    }
  }
  read_displays(root, w);
  if (const auto* m = world::main_display(w)) {
    w.pointer = {m->bounds.x + m->bounds.width / 2, m->bounds.y + m->bounds.height / 2};
  }
  read_applications(root, w);
  read_installed(root, w);
  read_links(root, w);
  const auto numbers = read_windows(root, w);
  if (auto refused = ax_tree::read_scene(root, numbers, w)) refuse(refused->place, std::move(refused->what));
  if (const json* f = member(root, "front")) {
    if (!f->is_null()) {
      if (!f->is_string()) refuse("/front", fmt::format("expected a string, found {}", type_name(*f)));
      const auto* p = find_app(w, f->get<std::string>());
      if (!p) refuse("/front", fmt::format("no application \"{}\"", f->get<std::string>()));
      w.front = p->pid;
    }
  }
  return w;
}

// Finds the first key given twice in one object: the parser would keep the last one silently,
// and a scene that says two things in one place is as wrong as a misspelt key.
class DuplicateKeys final : public nlohmann::json_sax<json> {
 public:
  std::optional<Refusal> found;

  bool null() override { return value(); }
  bool boolean(bool) override { return value(); }
  bool number_integer(number_integer_t) override { return value(); }
  bool number_unsigned(number_unsigned_t) override { return value(); }
  bool number_float(number_float_t, const string_t&) override { return value(); }
  bool string(string_t&) override { return value(); }
  bool binary(binary_t&) override { return value(); }
  bool start_object(std::size_t) override {
    frames_.push_back({});
    return true;
  }
  bool key(string_t& k) override {
    auto& f = frames_.back();
    f.key = k;
    if (f.keys.insert(k).second) return true;
    found = Refusal{place(), "the key is given twice"};
    return false;
  }
  bool end_object() override {
    frames_.pop_back();
    return value();
  }
  bool start_array(std::size_t) override {
    frames_.push_back({});
    frames_.back().array = true;
    return true;
  }
  bool end_array() override {
    frames_.pop_back();
    return value();
  }
  bool parse_error(std::size_t position, const std::string&, const nlohmann::detail::exception&) override {
    error_at = position;
    return false;
  }

  // Characters read when the parser gave up (a number too large for a double is reported
  // without a place otherwise).
  std::optional<std::size_t> error_at;

 private:
  struct Frame {
    bool array = false;
    std::size_t index = 0;  // of the element being read, in an array
    std::string key;        // being read, in an object
    std::set<std::string> keys;
  };

  bool value() {
    if (!frames_.empty() && frames_.back().array) ++frames_.back().index;
    return true;
  }

  std::string place() const {
    std::string out;
    for (auto& f : frames_) out = f.array ? child(out, f.index) : child(out, f.key);
    return out;
  }

  std::vector<Frame> frames_;
};

// nlohmann's messages start with "[json.exception.parse_error.101] parse error at line 3, column 5: ".
std::string syntax_message(const nlohmann::json::parse_error& e) {
  std::string what = e.what();
  if (auto p = what.find("] "); p != std::string::npos) what.erase(0, p + 2);
  return what;
}

// "line L, column C" of the last of the first `read` characters of the text.
std::string place_in_text(std::string_view text, std::size_t read) {
  const auto before = text.substr(0, std::min(read, text.size()));
  const auto line = std::count(before.begin(), before.end(), '\n') + 1;
  const auto last = before.rfind('\n');
  const auto column = last == std::string_view::npos ? before.size() : before.size() - last - 1;
  return fmt::format("line {}, column {}", line, column);
}

}  // namespace

std::expected<world::World, std::string> parse(std::string_view text, std::string_view file) {
  // The parser takes a NUL for the end of the text and would read a scene cut short there; a raw
  // NUL is never part of JSON text.
  if (const auto nul = text.find('\0'); nul != std::string_view::npos) {
    return std::unexpected(fmt::format("{}: parse error at {}: a NUL byte cannot appear in JSON text", file,
                                       place_in_text(text, nul + 1)));
  }
  json root;
  try {
    root = json::parse(text);
  } catch (const json::parse_error& e) {
    return std::unexpected(fmt::format("{}: {}", file, syntax_message(e)));
  } catch (const json::exception& e) {
    // Raised without a place (a number too large for a double): a pass over the text finds it.
    DuplicateKeys pass;
    json::sax_parse(text, &pass);
    std::string what = e.what();
    if (auto p = what.find("] "); p != std::string::npos) what.erase(0, p + 2);
    if (!pass.error_at) return std::unexpected(fmt::format("{}: {}", file, what));
    return std::unexpected(fmt::format("{}: parse error at {}: {}", file, place_in_text(text, *pass.error_at), what));
  } catch (const std::exception& e) {
    return std::unexpected(fmt::format("{}: {}", file, e.what()));
  }
  try {
    DuplicateKeys duplicates;
    json::sax_parse(text, &duplicates);
    if (duplicates.found) throw *duplicates.found;
    return read_world(root);
  } catch (const Refusal& r) {
    return std::unexpected(fmt::format("{}: {}: {}", file, r.place, r.what));
  } catch (const std::exception& e) {
    return std::unexpected(fmt::format("{}: {}", file, e.what()));
  }
}

std::expected<world::World, std::string> load_file(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  if (!in) return std::unexpected(fmt::format("{}: the scene file cannot be read", path));
  // read() marks a failed read (a directory opens, then fails with EISDIR) as bad; copying the
  // stream buffer as a whole would swallow it and hand on an empty text.
  std::string text;
  char chunk[64 * 1024];
  while (in.read(chunk, sizeof chunk) || in.gcount() > 0) text.append(chunk, static_cast<std::size_t>(in.gcount()));
  if (in.bad()) return std::unexpected(fmt::format("{}: the scene file cannot be read", path));
  return parse(text, path);
}

world::World default_world() {
  auto w = parse(default_text(), "default.json");
  // The built-in scene is checked by the tests; an unreadable one is a build fault.
  if (!w) {
    std::fprintf(stderr, "morvi: %s\n", w.error().c_str());
    std::abort();
  }
  return std::move(*w);
}

}  // namespace platform::scene
