// The person's steps. Each acts on the one world, so the window list, accessibility and capture
// then report what the person did.
#include "control_person.h"

#include <fmt/format.h>

#include <algorithm>
#include <chrono>
#include <cmath>
#include <string_view>
#include <variant>
#include <vector>

#include "ax/attributes.h"
#include "ax/state.h"
#include "ax/text_edit.h"
#include "platform/ax.h"
#include "platform/clock.h"
#include "platform/world.h"

namespace platform::sim::control {
namespace {

using nlohmann::json;
using Token = ax_tree::Token;

// The longest wait one step may ask for: the control socket serves nothing else meanwhile.
constexpr std::int64_t MAX_WAIT_MS = 60'000;

thread_local WaitStop* heeded = nullptr;

// False when the wait was stopped before its time.
bool wait_for(std::chrono::milliseconds ms) {
  if (heeded == nullptr) {
    clock::sleep_for(ms);
    return true;
  }
  std::unique_lock lock(heeded->mutex);
  return !clock::wait_until(heeded->wake, lock, clock::now() + ms, [] { return heeded->stopping; });
}

struct Move {
  double x = 0, y = 0;
};
struct Click {
  double x = 0, y = 0;
};
struct Type {
  std::string text;
};
struct Activate {
  pid_t pid = 0;
};
struct Wait {
  std::int64_t ms = 0;
};
using Step = std::variant<Move, Click, Type, Activate, Wait>;

using Refused = std::unexpected<std::string>;

std::expected<std::pair<double, double>, std::string> point(const json& v, std::string_view key) {
  const bool two = v.is_array() && v.size() == 2 &&
                   std::all_of(v.begin(), v.end(), [](const json& n) { return n.is_number() && std::isfinite(n.get<double>()); });
  if (!two) return Refused(fmt::format("\"{}\" must be [x, y] as two finite numbers.", key));
  return std::pair{v[0].get<double>(), v[1].get<double>()};
}

std::expected<Step, std::string> read_step(const json& step, std::size_t index) {
  if (!step.is_object() || step.size() != 1) {
    return Refused(fmt::format("Step {} must be an object with exactly one of \"move\", \"click\", \"key\", \"type\", "
                               "\"activate\" or \"wait_ms\".",
                               index + 1));
  }
  const std::string& name = step.begin().key();
  const json& v = step.begin().value();
  if (name == "move" || name == "click") {
    auto p = point(v, name);
    if (!p) return Refused(p.error());
    if (name == "move") return Move{p->first, p->second};
    return Click{p->first, p->second};
  }
  if (name == "type") {
    if (!v.is_string()) return Refused("\"type\" must be a string, the text the person types.");
    return Type{v.get<std::string>()};
  }
  if (name == "activate") {
    if (!v.is_string() || v.get_ref<const std::string&>().empty()) {
      return Refused("\"activate\" must be the bundle identifier of a running application.");
    }
    const auto& id = v.get_ref<const std::string&>();
    const pid_t pid = world::read([&](const world::World& w) -> pid_t {
      for (const auto& p : w.processes)
        if (p.app && !p.terminated && p.bundle_id == id && p.policy != ActivationPolicy::Prohibited) return p.pid;
      return 0;
    });
    if (pid == 0) return Refused(fmt::format("There is no running application \"{}\" that can come to the front.", id));
    return Activate{pid};
  }
  if (name == "wait_ms") {
    const bool whole = v.is_number_integer() || (v.is_number_float() && std::isfinite(v.get<double>()) &&
                                                 v.get<double>() == std::floor(v.get<double>()));
    const double ms = whole ? v.get<double>() : -1;
    if (!whole || ms < 0 || ms > static_cast<double>(MAX_WAIT_MS)) {
      return Refused(fmt::format("\"wait_ms\" must be a whole number from 0 to {}.", MAX_WAIT_MS));
    }
    return Wait{static_cast<std::int64_t>(ms)};
  }
  if (name == "key") return Refused("The person's \"key\" step is not available yet.");
  return Refused(fmt::format("There is no step \"{}\" for the person.", name));
}

bool contains(const Rect& r, double x, double y) { return x >= r.x && y >= r.y && x < r.x + r.width && y < r.y + r.height; }

bool takes_typing(const ax_tree::Element& e) {
  const auto role = ax_tree::text_of(e, "AXRole");
  return role == "AXTextField" || role == "AXTextArea" || role == "AXComboBox";
}

// The element drawn as the window, 0 for none.
Token element_of_window(const ax_tree::App& app, WindowNumber number) {
  for (const auto& [t, e] : app.elements)
    if (e.window == number) return t;
  return 0;
}

void click(world::World& w, double x, double y) {
  w.pointer = {x, y};
  const world::Window* top = nullptr;
  for (const auto& win : w.windows) {
    if (world::effectively_on_screen(w, win) && win.alpha > 0 && contains(win.bounds, x, y)) {
      top = &win;
      break;
    }
  }
  if (!top) return;
  const WindowNumber number = top->number;
  const pid_t owner = top->owner;
  const auto* process = world::find_process(w, owner);
  // A mouse down on another application's window brings that application to the front; the Dock
  // and other applications that are not regular never become the front one.
  if (process && process->app && !process->terminated && process->policy == ActivationPolicy::Regular &&
      w.front != owner) {
    world::activate(w, owner);
  }
  if (auto* app = ax_tree::mutable_app(w, owner)) {
    // The clicked window, or the window a clicked sheet belongs to, becomes the main and key one.
    if (const Token drawn = element_of_window(*app, number)) {
      const Token window = ax_tree::top_window(*app, drawn);
      if (window != 0 && app->elements.at(window).parent == ax_tree::APP) {
        app->main = window;
        if (const auto n = app->elements.at(window).window; n != number) world::bring_to_front(w, n);
      }
    }
    world::bring_to_front(w, number);
  }
  const auto [pid, token] = ax_tree::hit(w, 0, x, y);
  if (token == 0) return;
  auto* app = ax_tree::mutable_app(w, pid);
  if (!app) return;
  const auto& e = app->elements.at(token);
  if (takes_typing(e)) app->focus = token;
  if (std::find(e.actions.begin(), e.actions.end(), "AXPress") != e.actions.end()) {
    ax_tree::perform(w, *app, pid, token, "AXPress");
  }
}

// Whether `token` lies in the window element `window` (or is it).
bool inside(const ax_tree::App& app, Token token, Token window) {
  for (int depth = 0; token != 0 && depth < 4096; ++depth) {
    if (token == window) return true;
    auto it = app.elements.find(token);
    if (it == app.elements.end()) return false;
    token = it->second.parent;
  }
  return false;
}

void type(world::World& w, const std::string& text) {
  const pid_t front = w.front;
  auto* app = front != 0 ? ax_tree::mutable_app(w, front) : nullptr;
  if (!app) return;
  const Token key = ax_tree::focused_window(w, *app, front);
  const Token focus = app->focus;
  if (key == 0 || focus == 0 || !ax_tree::live_element(w, *app, front, focus) || !inside(*app, focus, key)) return;
  if (!takes_typing(app->elements.at(focus))) return;
  // Typing replaces the selection whether or not accessibility may write the value.
  ax_tree::replace_selection(app->elements.at(focus), *platform::ax::string_characters(platform::ax::string(text)));
}

}  // namespace

std::expected<json, std::string> person(const json& request) {
  for (auto& [key, _] : request.items()) {
    if (key != "op" && key != "do") return Refused(fmt::format("The field \"{}\" is not known to the operation \"person\".", key));
  }
  const auto it = request.find("do");
  if (it == request.end() || !it->is_array() || it->empty()) {
    return Refused("The request needs \"do\", a list of the person's steps.");
  }
  std::vector<Step> steps;
  for (std::size_t i = 0; i < it->size(); ++i) {
    auto step = read_step((*it)[i], i);
    if (!step) return Refused(step.error());
    steps.push_back(std::move(*step));
  }
  for (const auto& step : steps) {
    if (const auto* s = std::get_if<Move>(&step)) {
      world::change([&](world::World& w) { w.pointer = {s->x, s->y}; });
    } else if (const auto* c = std::get_if<Click>(&step)) {
      world::change([&](world::World& w) { click(w, c->x, c->y); });
    } else if (const auto* t = std::get_if<Type>(&step)) {
      world::change([&](world::World& w) { type(w, t->text); });
    } else if (const auto* a = std::get_if<Activate>(&step)) {
      world::change([&](world::World& w) { world::activate(w, a->pid); });
    } else if (const auto* wait = std::get_if<Wait>(&step)) {
      if (!wait_for(std::chrono::milliseconds(wait->ms))) {
        return Refused("The simulated desktop stopped during the wait; the steps after it were not taken.");
      }
    }
  }
  return json::object();
}

void WaitStop::stop() {
  {
    std::lock_guard lock(mutex);
    stopping = true;
  }
  wake.notify_all();
}

void heed_on_this_thread(WaitStop* stop) { heeded = stop; }

}  // namespace platform::sim::control
