// The control socket's operations: one request object in, {"ok": ...} or {"error": ...} out.
#include <fmt/format.h>

#include <algorithm>
#include <chrono>
#include <cmath>
#include <functional>
#include <initializer_list>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "../ax/state.h"
#include "events.h"
#include "../regions.h"
#include "person.h"
#include "platform/ax.h"
#include "platform/own_windows.h"
#include "platform/screens.h"
#include "platform/sim_control.h"
#include "platform/world.h"

namespace platform::sim::control {
namespace {

using nlohmann::json;

// Thrown inside this file only; answer() turns it into the error reply.
struct Refusal {
  std::string sentence;
};

[[noreturn]] void refuse(std::string sentence) { throw Refusal{std::move(sentence)}; }

// Every member must be one the operation knows, so a misspelt field is refused, not ignored.
void expect_fields(const json& req, std::string_view op, std::initializer_list<std::string_view> known) {
  for (auto& [key, _] : req.items()) {
    if (key == "op") continue;
    if (std::find(known.begin(), known.end(), key) == known.end()) {
      refuse(fmt::format("The field \"{}\" is not known to the operation \"{}\".", key, op));
    }
  }
}

const json* member(const json& req, std::string_view key) {
  auto it = req.find(key);
  return it == req.end() ? nullptr : &*it;
}

// A whole number within [lo, hi], however JSON spelt it (1 and 1.0 alike).
std::int64_t whole(const json& v, std::string_view key, std::int64_t lo, std::int64_t hi) {
  std::optional<std::int64_t> n;
  if (v.is_number_unsigned()) {
    const auto u = v.get<std::uint64_t>();
    if (u <= static_cast<std::uint64_t>(hi)) n = static_cast<std::int64_t>(u);
  } else if (v.is_number_integer()) {
    n = v.get<std::int64_t>();
  } else if (v.is_number_float()) {
    const double d = v.get<double>();
    if (std::isfinite(d) && d == std::floor(d) && d >= static_cast<double>(lo) && d <= static_cast<double>(hi)) {
      n = static_cast<std::int64_t>(d);
    }
  }
  if (!n || *n < lo || *n > hi) refuse(fmt::format("\"{}\" must be a whole number from {} to {}.", key, lo, hi));
  return *n;
}

bool boolean(const json& v, std::string_view key) {
  if (!v.is_boolean()) refuse(fmt::format("\"{}\" must be true or false.", key));
  return v.get<bool>();
}

const std::string& text(const json& v, std::string_view key) {
  if (!v.is_string()) refuse(fmt::format("\"{}\" must be a string.", key));
  return v.get_ref<const std::string&>();
}

json optional_string(const std::string& s) { return s.empty() ? json(nullptr) : json(s); }

json rect(const Rect& r) { return json::array({r.x, r.y, r.width, r.height}); }

WindowNumber window_number(const json& req) {
  const json* v = member(req, "window");
  if (!v) refuse("The request needs \"window\", a window number.");
  return static_cast<WindowNumber>(whole(*v, "window", 0, 0xFFFFFFFF));
}

// ---- world ----

// Without an accessibility tree to say which window is the application's main one, the key
// window is the front application's frontmost normal window on screen.
const world::Window* frontmost_normal(const world::World& w, pid_t pid) {
  for (auto& win : w.windows) {
    if (win.owner == pid && win.layer == world::level::NORMAL && world::effectively_on_screen(w, win)) return &win;
  }
  return nullptr;
}

json world_state(const json& req) {
  expect_fields(req, "world", {});
  return world::read([&](const world::World& w) {
    json out = json::object();
    out["pointer"] = json::array({w.pointer.x, w.pointer.y});
    const auto* front = w.front != 0 ? world::find_process(w, w.front) : nullptr;
    out["front"] = front ? json{{"pid", front->pid}, {"bundle_id", optional_string(front->bundle_id)}} : json(nullptr);
    // The key window is the front application's focused window, none when that window resigned.
    const world::Window* key = nullptr;
    if (const auto* app = front ? ax_tree::app_of(w, front->pid) : nullptr) {
      if (const auto token = ax_tree::focused_window(w, *app, front->pid)) key = world::find_window(w, app->elements.at(token).window);
    } else if (front) {
      key = frontmost_normal(w, front->pid);
    }
    out["key_window"] = key ? json{{"pid", key->owner}, {"window", key->number}} : json(nullptr);
    json windows = json::array();
    for (auto& win : w.windows) {
      const auto* owner = world::find_process(w, win.owner);
      windows.push_back({{"window", win.number},
                         {"pid", win.owner},
                         {"bundle_id", owner ? optional_string(owner->bundle_id) : json(nullptr)},
                         {"title", win.title},
                         {"bounds", rect(win.bounds)},
                         {"on_screen", world::effectively_on_screen(w, win)},
                         {"layer", win.layer},
                         {"minimized", false}});
    }
    out["windows"] = std::move(windows);
    json buttons = json::array();
    for (const int b : w.held.buttons) {
      static constexpr const char* NAMES[] = {"left", "right", "middle"};
      buttons.push_back(b >= 0 && b < 3 ? json(NAMES[b]) : json(b));
    }
    out["held"] = {{"buttons", std::move(buttons)}, {"keys", w.held.keys}};
    const auto copied = world::plain_text(w.pasteboard);
    out["clipboard"] = {{"change_count", w.pasteboard.change_count}, {"text", copied ? json(*copied) : json(nullptr)}};
    out["session"] = {{"locked", w.session.locked}, {"on_console", w.session.on_console}};
    return out;
  });
}

// ---- the person's session and pasteboard ----

json session(const json& req) {
  expect_fields(req, "session", {"locked"});
  const json* v = member(req, "locked");
  if (!v) refuse("The request needs \"locked\", true or false.");
  const bool locked = boolean(*v, "locked");
  world::change([&](world::World& w) { w.session.locked = locked; });
  return json::object();
}

json clipboard(const json& req) {
  expect_fields(req, "clipboard", {"text"});
  const json* v = member(req, "text");
  if (!v) refuse("The request needs \"text\", the text the person copies.");
  std::string copied = text(*v, "text");
  const auto count = world::change([&](world::World& w) { return world::copy_to(w.pasteboard, {world::text_item(copied)}); });
  return {{"change_count", count}};
}

// ---- windows ----

// How the application takes frame writes through accessibility, from the request's knobs laid
// over the window's current ones; nullopt when the request names none.
std::optional<world::FrameWrites> frame_knobs(const json& req, world::FrameWrites writes) {
  bool named = false;
  if (const json* v = member(req, "frame_delay_ms")) {
    writes.delay = std::chrono::milliseconds(whole(*v, "frame_delay_ms", 0, 3'600'000));
    named = true;
  }
  if (const json* v = member(req, "min_size")) {
    const bool two = v->is_array() && v->size() == 2 &&
                     std::all_of(v->begin(), v->end(), [](const json& n) {
                       return n.is_number() && std::isfinite(n.get<double>()) && n.get<double>() >= 0;
                     });
    if (!two) refuse("\"min_size\" must be [width, height] as two finite numbers, not negative.");
    writes.min_width = (*v)[0].get<double>();
    writes.min_height = (*v)[1].get<double>();
    named = true;
  }
  if (const json* v = member(req, "resizable")) {
    writes.resizable = boolean(*v, "resizable");
    named = true;
  }
  if (const json* v = member(req, "write_error")) {
    writes.error = static_cast<std::int32_t>(whole(*v, "write_error", -0x80000000LL, 0x7FFFFFFF));
    named = true;
  }
  return named ? std::optional(writes) : std::nullopt;
}

json window(const json& req) {
  expect_fields(req, "window",
                {"window", "bounds", "close", "frame_delay_ms", "min_size", "resizable", "write_error"});
  const auto number = window_number(req);
  const json* bounds = member(req, "bounds");
  const json* close = member(req, "close");
  const auto current = world::read([&](const world::World& w) -> std::optional<world::FrameWrites> {
    if (!world::find_window(w, number)) return std::nullopt;
    return world::frame_writes(w, number);
  });
  const auto knobs = frame_knobs(req, current.value_or(world::FrameWrites{}));
  if (close) {
    if (bounds || knobs) refuse("\"close\" goes alone: a closed window has no bounds or frame writes.");
    if (!boolean(*close, "close")) refuse("\"close\" must be true.");
    if (!world::change([&](world::World& w) { return world::close_window(w, number); })) {
      refuse(fmt::format("There is no window {}.", number));
    }
    return json::object();
  }
  if (!bounds && !knobs) {
    refuse("The request needs \"bounds\", \"close\" or a frame-write setting (\"frame_delay_ms\", \"min_size\", "
           "\"resizable\", \"write_error\").");
  }
  std::optional<Rect> r;
  if (bounds) {
    const bool four = bounds->is_array() && bounds->size() == 4 &&
                      std::all_of(bounds->begin(), bounds->end(),
                                  [](const json& n) { return n.is_number() && std::isfinite(n.get<double>()); });
    if (!four) refuse("\"bounds\" must be [x, y, width, height] as four finite numbers.");
    r = Rect{(*bounds)[0].get<double>(), (*bounds)[1].get<double>(), (*bounds)[2].get<double>(),
             (*bounds)[3].get<double>()};
    if (r->width < 0 || r->height < 0) refuse("The width and height in \"bounds\" must not be negative.");
  }
  if (!world::change([&](world::World& w) {
        if (knobs && !world::set_frame_writes(w, number, *knobs)) return false;
        return !r || world::set_bounds(w, number, *r);
      })) {
    refuse(fmt::format("There is no window {}.", number));
  }
  return json::object();
}

// ---- the person's display settings ----

json settings(const json& req) {
  expect_fields(req, "settings", {"appearance", "reduce_motion"});
  const json* appearance = member(req, "appearance");
  const json* reduce_motion = member(req, "reduce_motion");
  if (!appearance && !reduce_motion) refuse("The request needs \"appearance\" or \"reduce_motion\".");
  std::optional<screens::Appearance> look;
  if (appearance) {
    const auto& name = text(*appearance, "appearance");
    if (name == "light") {
      look = screens::Appearance::Light;
    } else if (name == "dark") {
      look = screens::Appearance::Dark;
    } else if (name == "none") {
      look = screens::Appearance::None;
    } else {
      refuse("\"appearance\" must be \"light\", \"dark\" or \"none\".");
    }
  }
  const std::optional<bool> reduce = reduce_motion ? std::optional(boolean(*reduce_motion, "reduce_motion")) : std::nullopt;
  world::change([&](world::World& w) {
    if (look) w.appearance = *look;
    if (reduce) w.reduce_motion = *reduce;
  });
  return json::object();
}

// ---- applications ----

// The running application a request names by "pid" or "bundle_id" (exactly one of them).
pid_t application(const json& req) {
  const json* pid = member(req, "pid");
  const json* bundle = member(req, "bundle_id");
  if ((pid != nullptr) == (bundle != nullptr)) {
    refuse("The request needs either \"pid\" or \"bundle_id\" to name an application, not both.");
  }
  if (pid) {
    const auto n = static_cast<pid_t>(whole(*pid, "pid", 1, 0x7FFFFFFF));
    const bool running = world::read([&](const world::World& w) {
      const auto* p = world::find_process(w, n);
      return p && p->app && !p->terminated;
    });
    if (!running) refuse(fmt::format("There is no running application with pid {}.", n));
    return n;
  }
  const auto& id = text(*bundle, "bundle_id");
  const auto found = world::read([&](const world::World& w) -> pid_t {
    for (auto& p : w.processes)
      if (p.app && !p.terminated && !id.empty() && p.bundle_id == id) return p.pid;
    return 0;
  });
  if (found == 0) refuse(fmt::format("There is no running application \"{}\".", id));
  return found;
}

json tree(const json& req) {
  expect_fields(req, "tree", {"window", "pid", "bundle_id"});
  const bool by_window = member(req, "window") != nullptr;
  if (by_window && (member(req, "pid") || member(req, "bundle_id"))) {
    refuse("The request needs one of \"window\", \"pid\" or \"bundle_id\", not several.");
  }
  auto tree = by_window ? sim::ax::tree_json(window_number(req)) : sim::ax::tree_json_of_app(application(req));
  if (!tree) refuse(std::move(tree.error()));
  return std::move(*tree);
}

sim::ax::Behaviour behaviour(const json& req) {
  const json* kind = member(req, "accessibility");
  const json* ms = member(req, "ms");
  const auto& name = text(*kind, "accessibility");
  sim::ax::Behaviour out;
  if (name == "slow") {
    if (!ms) refuse("\"accessibility\": \"slow\" needs \"ms\", how long each message takes.");
    out.kind = sim::ax::Behaviour::Kind::Slow;
    out.latency = std::chrono::milliseconds(whole(*ms, "ms", 0, 3'600'000));
    return out;
  }
  if (name == "normal") {
    out.kind = sim::ax::Behaviour::Kind::Normal;
  } else if (name == "hung") {
    out.kind = sim::ax::Behaviour::Kind::Hung;
  } else {
    refuse("\"accessibility\" must be \"normal\", \"slow\" or \"hung\".");
  }
  if (ms) refuse("\"ms\" goes only with \"accessibility\": \"slow\".");
  return out;
}

// How the application treats its key window: the knobs the request sets, as one change to make;
// nullopt when it names none.
std::optional<std::function<void(sim::ax::AppKnobs&)>> keyboard_knobs(const json& req) {
  std::optional<WindowNumber> modal;
  if (const json* v = member(req, "modal_window"))
    modal = v->is_null() ? 0 : static_cast<WindowNumber>(whole(*v, "modal_window", 1, 0xFFFFFFFF));
  std::vector<std::pair<bool sim::ax::AppKnobs::*, bool>> flags;
  for (auto [key, knob] : {std::pair{"reports_key_window", &sim::ax::AppKnobs::reports_key_window},
                           {"posts_deactivation", &sim::ax::AppKnobs::posts_deactivation},
                           {"takes_selected_text", &sim::ax::AppKnobs::takes_selected_text}})
    if (const json* v = member(req, key)) flags.emplace_back(knob, boolean(*v, key));
  if (!modal && flags.empty()) return std::nullopt;
  return [modal, flags](sim::ax::AppKnobs& k) {
    if (modal) k.modal_window = *modal;
    for (auto [knob, on] : flags) k.*knob = on;
  };
}

json app(const json& req) {
  expect_fields(req, "app", {"pid", "bundle_id", "accessibility", "ms", "on_input", "quit", "sigterm", "modal_window",
                             "reports_key_window", "posts_deactivation", "takes_selected_text", "paste_ms", "regions",
                             "regions_unreadable"});
  const pid_t pid = application(req);
  const json* input = member(req, "on_input");
  const auto keyboard = keyboard_knobs(req);
  if (!member(req, "accessibility")) {
    if (member(req, "ms")) refuse("\"ms\" goes only with \"accessibility\": \"slow\".");
    if (!input && !keyboard && !member(req, "quit") && !member(req, "sigterm") && !member(req, "paste_ms") &&
        !member(req, "regions") && !member(req, "regions_unreadable"))
      refuse("The request names no behaviour to change.");
  }
  // Everything is checked before anything changes.
  std::optional<world::OnInput> on_input;
  if (input) {
    const auto& name = text(*input, "on_input");
    if (name == "none") {
      on_input = world::OnInput::None;
    } else if (name == "activate") {
      on_input = world::OnInput::Activate;
    } else if (name == "panel") {
      on_input = world::OnInput::Panel;
    } else {
      refuse("\"on_input\" must be \"activate\", \"panel\" or \"none\".");
    }
  }
  std::optional<world::OnQuit> on_quit;
  if (const json* quit = member(req, "quit")) {
    const auto& name = text(*quit, "quit");
    if (name == "exit") {
      on_quit = world::OnQuit::Exit;
    } else if (name == "sheet") {
      on_quit = world::OnQuit::Sheet;
    } else if (name == "ignore") {
      on_quit = world::OnQuit::Ignore;
    } else {
      refuse("\"quit\" must be \"exit\", \"sheet\" or \"ignore\".");
    }
  }
  std::optional<bool> ignores_sigterm;
  if (const json* sigterm = member(req, "sigterm")) {
    const auto& name = text(*sigterm, "sigterm");
    if (name != "exit" && name != "ignore") refuse("\"sigterm\" must be \"exit\" or \"ignore\".");
    ignores_sigterm = name == "ignore";
  }
  // Command-V pastes after this many milliseconds; null: never.
  std::optional<std::optional<std::int64_t>> paste_ms;
  if (const json* ms = member(req, "paste_ms"))
    paste_ms = ms->is_null() ? std::nullopt : std::optional<std::int64_t>(whole(*ms, "paste_ms", 0, 3'600'000));
  std::optional<std::vector<world::Region>> regions;
  if (const json* list = member(req, "regions")) {
    auto read = sim::regions::read(*list);
    if (!read) refuse(fmt::format("\"regions{}\": {}.", read.error().place, read.error().what));
    regions = std::move(*read);
  }
  std::optional<bool> regions_unreadable;
  if (const json* v = member(req, "regions_unreadable")) regions_unreadable = boolean(*v, "regions_unreadable");
  std::optional<sim::ax::Behaviour> ax;
  if (member(req, "accessibility")) ax = behaviour(req);
  if (ax && !sim::ax::set_behaviour(pid, *ax)) refuse(fmt::format("The application {} has no accessibility tree.", pid));
  if (keyboard && !world::change([&](world::World& w) {
        auto* app = ax_tree::mutable_app(w, pid);
        if (app) (*keyboard)(app->knobs);
        return app != nullptr;
      })) {
    refuse(fmt::format("The application {} has no accessibility tree.", pid));
  }
  if (on_input || on_quit || ignores_sigterm || paste_ms || regions || regions_unreadable) {
    world::change([&](world::World& w) {
      if (auto* p = world::find_process(w, pid)) {
        if (regions) p->regions = std::move(*regions);
        if (regions_unreadable) p->regions_unreadable = *regions_unreadable;
        if (on_input) {
          p->on_input = *on_input;
          p->panel_shown = false;
        }
        if (on_quit) p->on_quit = *on_quit;
        if (ignores_sigterm) p->ignores_sigterm = *ignores_sigterm;
        if (paste_ms) p->paste_ms = *paste_ms;
      }
    });
  }
  return json::object();
}

json events_op(const json& req) {
  auto out = events(req);
  if (!out) refuse(std::move(out.error()));
  return std::move(*out);
}

json person_op(const json& req) {
  auto done = person(req);
  if (!done) refuse(std::move(done.error()));
  return std::move(*done);
}

// ---- the server's own windows ----

json layers(const json& req) {
  expect_fields(req, "layers", {"window"});
  const auto number = window_number(req);
  if (!world::read([&](const world::World& w) { return world::find_window(w, number) != nullptr; })) {
    refuse(fmt::format("There is no window {}.", number));
  }
  auto root = own_windows::root_layer_of(number);
  return {{"root", root ? root->to_json() : json(nullptr)}};
}

struct Op {
  std::string_view name;
  json (*run)(const json&);
};

constexpr Op OPS[] = {
    {"world", world_state}, {"session", session}, {"clipboard", clipboard},
    {"window", window},     {"tree", tree},       {"app", app},
    {"events", events_op},  {"person", person_op}, {"layers", layers},
    {"settings", settings},
};

json run(const json& req) {
  if (!req.is_object()) refuse("The request must be a JSON object.");
  const json* op = member(req, "op");
  if (!op || !op->is_string()) refuse("The request needs \"op\", the name of an operation.");
  const auto& name = op->get_ref<const std::string&>();
  std::string known;
  for (auto& o : OPS) {
    if (o.name == name) return o.run(req);
    known += fmt::format("{}\"{}\"", known.empty() ? "" : ", ", o.name);
  }
  refuse(fmt::format("There is no operation \"{}\"; the operations are {}.", name, known));
}

std::string error_reply(const std::string& sentence) {
  return json{{"error", sentence}}.dump(-1, ' ', false, json::error_handler_t::replace);
}

}  // namespace

std::string answer(std::string_view line) {
  // The parser takes a NUL for the end of its input and would serve the request before it; JSON
  // text never holds a raw NUL, so the line is no request.
  if (line.find('\0') != std::string_view::npos) return error_reply("The request line holds a NUL byte.");
  try {
    json req;
    try {
      req = json::parse(line);
    } catch (const json::parse_error& e) {
      std::string what = e.what();
      if (auto p = what.find("] "); p != std::string::npos) what.erase(0, p + 2);
      return error_reply(fmt::format("The request is not valid JSON: {}.", what));
    }
    return json{{"ok", run(req)}}.dump(-1, ' ', false, json::error_handler_t::replace);
  } catch (const Refusal& r) {
    return error_reply(r.sentence);
  } catch (const std::exception& e) {
    return error_reply(fmt::format("The request failed: {}.", e.what()));
  } catch (...) {
    return error_reply("The request failed.");
  }
}

}  // namespace platform::sim::control
