// The person's steps. Each acts on the one world, so the window list, accessibility and capture
// then report what the person did.
#include "person.h"

#include <fmt/format.h>

#include <algorithm>
#include <chrono>
#include <cmath>
#include <string_view>
#include <variant>
#include <vector>

#include "../ax/objects.h"
#include "../events/apply.h"
#include "../events/routes.h"
#include "platform/clock.h"
#include "platform/events.h"
#include "platform/faults.h"
#include "platform/key_codes.h"
#include "platform/world.h"

namespace platform::sim::control {
namespace {

using nlohmann::json;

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
struct Press {
  std::vector<platform::keys::Key> keys;  // modifiers first, then at most one other key
};
struct Activate {
  pid_t pid = 0;
};
struct Wait {
  std::int64_t ms = 0;
};
using Step = std::variant<Move, Click, Type, Press, Activate, Wait>;

using Refused = std::unexpected<std::string>;

std::expected<std::pair<double, double>, std::string> point(const json& v, std::string_view key) {
  const bool two = v.is_array() && v.size() == 2 &&
                   std::all_of(v.begin(), v.end(), [](const json& n) { return n.is_number() && std::isfinite(n.get<double>()); });
  if (!two) return Refused(fmt::format("\"{}\" must be [x, y] as two finite numbers.", key));
  return std::pair{v[0].get<double>(), v[1].get<double>()};
}

constexpr std::string_view KEY_FORM =
    "\"key\" must be a key name, names joined with \"+\" (\"cmd+v\") or a list of names, as run_actions takes them.";

// "cmd+v" is the chord ["cmd", "v"]; a name that itself holds a "+" ("+", "f+5") stays whole, and
// "cmd++" ends in the "+" key.
std::vector<std::string> split_chord(const std::string& text) {
  if (platform::keys::chord({text})) return {text};
  std::vector<std::string> names;
  std::string_view rest = text;
  std::string_view last;
  if (rest.size() > 2 && rest.ends_with("++")) {
    last = "+";
    rest.remove_suffix(2);
  }
  for (std::size_t at = 0;;) {
    const std::size_t plus = rest.find('+', at);
    names.emplace_back(rest.substr(at, plus == std::string_view::npos ? std::string_view::npos : plus - at));
    if (plus == std::string_view::npos) break;
    at = plus + 1;
  }
  if (!last.empty()) names.emplace_back(last);
  return names;
}

std::expected<Press, std::string> read_key(const json& v) {
  std::vector<std::string> names;
  if (v.is_string() && !v.get_ref<const std::string&>().empty()) {
    names = split_chord(v.get<std::string>());
  } else if (v.is_array() && !v.empty() && std::all_of(v.begin(), v.end(), [](const json& n) { return n.is_string(); })) {
    for (const auto& n : v) names.push_back(n.get<std::string>());
  } else {
    return Refused(std::string(KEY_FORM));
  }
  for (const auto& n : names)
    if (n.empty()) return Refused(std::string(KEY_FORM));
  auto keys = platform::keys::chord(names);
  if (keys) return Press{std::move(*keys)};
  using Kind = platform::keys::ChordFault::Kind;
  switch (keys.error().kind) {
    case Kind::Unknown:
      return Refused(fmt::format("\"key\" must name keys as run_actions takes them; \"{}\" is not a key name.",
                                 keys.error().name));
    case Kind::NoEquivalent:
      return Refused(fmt::format("\"key\" must name keys of this keyboard; it has no \"{}\" key.", keys.error().name));
    case Kind::TwoKeys: return Refused("\"key\" must be modifiers plus at most one other key.");
    case Kind::Empty: break;
  }
  return Refused(std::string(KEY_FORM));
}

// The step names, in the order the refusals list them: "move", "click", ... `last` "wait_ms".
constexpr std::string_view STEP_NAMES[] = {"move", "click", "key", "type", "activate", "wait_ms"};

std::string step_names(std::string_view last) {
  std::string names;
  for (std::size_t i = 0; i < std::size(STEP_NAMES); ++i) {
    if (i > 0) names += i + 1 == std::size(STEP_NAMES) ? fmt::format(" {} ", last) : std::string(", ");
    names += fmt::format("\"{}\"", STEP_NAMES[i]);
  }
  return names;
}

std::expected<Step, std::string> read_step(const json& step, std::size_t index) {
  if (!step.is_object() || step.size() != 1) {
    return Refused(fmt::format("Step {} must be an object with exactly one of {}.", index + 1, step_names("or")));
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
        if (p.app && !p.terminated && p.bundle_id == id && p.policy == ActivationPolicy::Regular) return p.pid;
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
  if (name == "key") {
    auto press = read_key(v);
    if (!press) return Refused(press.error());
    return std::move(*press);
  }
  return Refused(fmt::format("There is no step \"{}\" for the person; the steps are {}.", name, step_names("and")));
}

namespace pe = platform::events;

// The person's hardware posts with source pid 0 and no marker; a mouse event names the topmost
// normal window under the pointer in field 91, as the window server fills it in.
void post_mouse(pe::EventType t, double x, double y) {
  pe::Event e;
  e.type = t;
  e.location = {x, y};
  e.source_state = pe::SourceState::HidSystem;
  if (t != pe::type::MOUSE_MOVED) e.fields[pe::field::MOUSE_CLICK_STATE] = 1;
  const WindowNumber under = faults::check("window_under_pointer") ? 0 : world::read([&](const world::World& w) {
    const auto* win = sim::events::window_at(w, x, y, true);
    return win ? win->number : WindowNumber{0};
  });
  e.fields[pe::field::WINDOW_UNDER_POINTER] = under;
  e.fields[pe::field::WINDOW_UNDER_POINTER_THAT_CAN_HANDLE] = under;
  sim::events::post_from(0, e);
}

void post_key(pe::EventType t, std::uint16_t key_code, std::uint64_t flags, std::u16string_view text = {}) {
  pe::Event e;
  e.type = t;
  e.location = pe::pointer_location();
  e.flags = flags;
  e.source_state = pe::SourceState::HidSystem;
  e.fields[pe::field::KEYBOARD_KEYCODE] = key_code;
  pe::set_unicode_string(e, text);
  sim::events::post_from(0, e);
}

// Typed text goes as key downs and ups of key code 0 carrying at most the platform's limit of
// UTF-16 units each, a surrogate pair never split.
void type(const std::string& text) {
  const std::u16string units = platform::ax::detail::utf16(text);
  std::size_t at = 0;
  while (at < units.size()) {
    std::size_t n = std::min(pe::MAX_UNICODE_LENGTH, units.size() - at);
    if (n < units.size() - at && n > 1 && units[at + n - 1] >= 0xD800 && units[at + n - 1] < 0xDC00) --n;
    const std::u16string_view chunk(units.data() + at, n);
    post_key(pe::type::KEY_DOWN, 0, 0, chunk);
    post_key(pe::type::KEY_UP, 0, 0, chunk);
    at += n;
  }
}

// What a key types on the US layout, as the keyboard puts it in the event: Shift picks the shifted
// character and Control a letter's control character; keys of no character type nothing.
std::u16string typed_by(std::uint16_t key_code, std::uint64_t flags) {
  const auto c = platform::keys::character(key_code, (flags & pe::flag::SHIFT) != 0);
  if (!c) return {};
  if ((flags & pe::flag::CONTROL) != 0 && ((*c >= u'a' && *c <= u'z') || (*c >= u'A' && *c <= u'Z')))
    return std::u16string(1, static_cast<char16_t>(*c & 0x1F));
  return std::u16string(1, *c);
}

// Modifiers go down in order, each flags-changed event carrying the flags held so far; the key
// goes down and up with all of them; the modifiers come up in reverse, so nothing stays held.
void press(const std::vector<platform::keys::Key>& keys) {
  std::uint64_t flags = 0;
  std::vector<platform::keys::Key> held;
  for (const auto& k : keys) {
    if (k.modifier_flag == 0) continue;
    flags |= k.modifier_flag;
    held.push_back(k);
    post_key(pe::type::FLAGS_CHANGED, k.keycode, flags);
  }
  for (const auto& k : keys) {
    if (k.modifier_flag != 0) continue;
    const std::u16string text = typed_by(k.keycode, flags);
    post_key(pe::type::KEY_DOWN, k.keycode, flags, text);
    post_key(pe::type::KEY_UP, k.keycode, flags, text);
  }
  while (!held.empty()) {
    const auto up = held.back();
    held.pop_back();
    flags = 0;  // a modifier named twice stays down until its first press comes up
    for (const auto& k : held) flags |= k.modifier_flag;
    post_key(pe::type::FLAGS_CHANGED, up.keycode, flags);
  }
}

// Command-Tab to the application: Command down, Tab down and up with Command, Command up; the
// application switcher then brings the application forward. It lists regular applications only.
void switch_to(pid_t pid) {
  constexpr std::uint16_t COMMAND = 55, TAB = 48;
  post_key(pe::type::FLAGS_CHANGED, COMMAND, pe::flag::COMMAND);
  post_key(pe::type::KEY_DOWN, TAB, pe::flag::COMMAND);
  post_key(pe::type::KEY_UP, TAB, pe::flag::COMMAND);
  world::change([&](world::World& w) { world::activate(w, pid); });
  post_key(pe::type::FLAGS_CHANGED, COMMAND, 0);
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
      post_mouse(pe::type::MOUSE_MOVED, s->x, s->y);
    } else if (const auto* c = std::get_if<Click>(&step)) {
      post_mouse(pe::type::LEFT_MOUSE_DOWN, c->x, c->y);
      post_mouse(pe::type::LEFT_MOUSE_UP, c->x, c->y);
    } else if (const auto* t = std::get_if<Type>(&step)) {
      type(t->text);
    } else if (const auto* k = std::get_if<Press>(&step)) {
      press(k->keys);
    } else if (const auto* a = std::get_if<Activate>(&step)) {
      switch_to(a->pid);
    } else if (const auto* wait = std::get_if<Wait>(&step)) {
      if (!wait_for(std::chrono::milliseconds(wait->ms))) {
        return Refused("The simulated desktop stopped during the wait; the steps after it were not taken.");
      }
    }
  }
  // The answer comes once the session taps have seen the person's input.
  sim::events::flush_taps();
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
