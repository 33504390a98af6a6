// The accessibility calls: each message waits for the application as it behaves (normal, slow,
// hung) and for the handle's messaging time-out on platform::clock, then answers from the world.
#include <algorithm>
#include <cmath>
#include <condition_variable>
#include <limits>
#include <mutex>
#include <set>

#include "attributes.h"
#include "messages.h"
#include "objects.h"
#include "platform/ax.h"
#include "platform/world.h"
#include "sim_state.h"

namespace platform::ax {
namespace {

using ax_tree::Answer;
using ax_tree::App;
using ax_tree::Element;
using detail::ElementObject;
using sim::ax::Knob;
using Token = ax_tree::Token;

// Wakes waiting messages whenever the world changes (a behaviour set back to normal, the
// permission revoked, the tree changed).
struct Waiters {
  std::mutex mutex;
  std::condition_variable_any cv;
  std::uint64_t changes = 0;
};

Waiters& waiters() {
  static auto* w = [] {
    auto* s = new Waiters;  // never destroyed: observers may run while the process exits
    world::add_observer([s] {
      {
        std::lock_guard lock(s->mutex);
        ++s->changes;
      }
      s->cv.notify_all();
    });
    return s;
  }();
  return *w;
}

const Knob* find_knob(const Element& e, std::string_view name) {
  auto it = e.knobs.find(name);
  return it == e.knobs.end() ? nullptr : &it->second;
}

// Asked for every name of every message, and nearly every element has no knob: the test stays
// inline, the lookup does not.
[[gnu::always_inline]] inline const Knob* knob_of(const Element& e, std::string_view name) {
  return e.knobs.empty() ? nullptr : find_knob(e, name);
}

constexpr auto FOREVER = clock::Duration::max();

// How long the application takes for a message naming `names` to the element (none for the
// system-wide element): FOREVER when hung.
clock::Duration latency(const App& app, const Element* e, std::span<const std::string_view> names) {
  if (app.behaviour.kind == sim::ax::Behaviour::Kind::Hung) return FOREVER;
  auto total = app.behaviour.kind == sim::ax::Behaviour::Kind::Slow ? app.behaviour.latency : clock::Duration{};
  if (e) {
    for (auto n : names)
      if (const auto* k = knob_of(*e, n)) total += k->latency;
  }
  return total;
}

clock::Duration latency(const world::World& w, pid_t pid, Token token, std::span<const std::string_view> names) {
  const App* app = ax_tree::app_of(w, pid);
  if (!app) return {};
  auto it = app->elements.find(token);
  return latency(*app, it == app->elements.end() ? nullptr : &it->second, names);
}

struct Target {
  pid_t pid = 0;    // whose answer is waited for
  Token token = 0;  // 0: the system-wide element
  bool system = false;
};

// Waits as the message would; returns a status when the message fails before its answer.
std::optional<Status> wait(const ElementObject& handle, const Target& t, std::span<const std::string_view> names) {
  if (!is_process_trusted()) return API_DISABLED;
  const float seconds = handle.timeout.load();
  // Kept to the microsecond, so that 0.1 as a 32-bit float is 100 ms, not a hair more. A time-out
  // of centuries (or infinite) never comes; counting it would overflow the clock.
  const double micros = static_cast<double>(seconds) * 1e6;
  std::optional<clock::Duration> limit;
  if (seconds <= 0) {
    limit = std::chrono::duration_cast<clock::Duration>(DEFAULT_TIMEOUT);
  } else if (micros < 1e15) {
    limit = std::chrono::microseconds(std::llround(micros));
  }
  const auto start = clock::now();
  const auto give_up = limit ? start + *limit : clock::Instant::max();
  auto& s = waiters();
  for (;;) {
    std::uint64_t seen = 0;
    {
      std::lock_guard lock(s.mutex);
      seen = s.changes;
    }
    const auto took = world::read([&](const world::World& w) { return latency(w, t.pid, t.token, names); });
    const auto now = clock::now();
    const auto answer_at = took == FOREVER ? clock::Instant::max() : start + took;
    if (now >= answer_at) break;
    if (now >= give_up) return is_process_trusted() ? CANNOT_COMPLETE : API_DISABLED;
    std::unique_lock lock(s.mutex);
    clock::wait_until(s.cv, lock, std::min(answer_at, give_up), [&] { return s.changes != seen; });
  }
  if (!is_process_trusted()) return API_DISABLED;
  return std::nullopt;
}

// Finds whom a message goes to; a status when it cannot go anywhere.
std::expected<std::pair<const ElementObject*, Target>, Status> target_of(const Ref& element) {
  const auto* e = detail::as_element(element);
  if (!e) return std::unexpected(ILLEGAL_ARGUMENT);
  if (e->pid == 0 && e->token == 0) {
    const pid_t front = world::read([](const world::World& w) { return w.front; });
    return std::pair{e, Target{front, 0, true}};
  }
  return std::pair{e, Target{e->pid, e->token, false}};
}

// The element's record at answer time, or a status (it vanished while the message waited).
// Both are null for the system-wide element.
struct Found {
  const App* app = nullptr;
  const Element* element = nullptr;
};
std::expected<Found, Status> find(const world::World& w, const Target& t) {
  if (t.system) return Found{};
  const App* app = ax_tree::app_of(w, t.pid);
  if (!app) return std::unexpected(INVALID_UI_ELEMENT);
  const Element* e = ax_tree::live_element(w, *app, t.pid, t.token);
  if (!e) return std::unexpected(INVALID_UI_ELEMENT);
  return Found{app, e};
}

// The common path of a message: target, hook, wait, then `answer(world, target, found)` under the
// world's lock, with the element looked up once for the whole answer. A message that changes the
// world passes `changes`.
template <bool Changes, typename F>
Status message(const Ref& element, std::string_view call, std::span<const std::string_view> names, F&& answer) {
  auto found = target_of(element);
  if (!found) return found.error();
  const auto [handle, t] = *found;
  sim::ax::detail::run_hook({t.system ? 0 : t.pid, t.token, call, names.empty() ? std::string_view() : names.front()});
  if constexpr (!Changes) {
    // Most messages go to an application that answers at once: the checks below and the answer
    // under one read of the world, as they would go with nothing changing in between.
    const auto done = world::read([&](const world::World& w) -> std::optional<Status> {
      if (!w.permissions.accessibility) return API_DISABLED;
      auto f = find(w, t);
      if (!f) return f.error();
      const auto took = t.system ? latency(w, t.pid, t.token, names) : latency(*f->app, f->element, names);
      if (took > clock::Duration::zero()) return std::nullopt;
      return answer(w, t, *f);
    });
    if (done) return *done;
  }
  if (!t.system) {
    const bool exists = world::read([&](const world::World& w) {
      const App* app = ax_tree::app_of(w, t.pid);
      return app && ax_tree::live_element(w, *app, t.pid, t.token);
    });
    if (!exists) return is_process_trusted() ? INVALID_UI_ELEMENT : API_DISABLED;
  }
  if (auto failed = wait(*handle, t, names)) return *failed;
  // The element may have vanished while the message waited.
  if constexpr (Changes) {
    return world::change([&](world::World& w) -> Status {
      auto f = find(w, t);
      return f ? answer(w, t, *f) : f.error();
    });
  } else {
    return world::read([&](const world::World& w) -> Status {
      auto f = find(w, t);
      return f ? answer(w, t, *f) : f.error();
    });
  }
}

// One attribute of an element already found, with its knob applied.
Answer read_found(const world::World& w, const Target& t, const Found& f, std::string_view name) {
  if (t.system) return ax_tree::system_attribute(w, name);
  if (const auto* k = knob_of(*f.element, name)) {
    if (k->status) return {*k->status, nullptr};
    if (k->value) return {0, *k->value};
  }
  return ax_tree::attribute(w, *f.app, t.pid, *f.element, name);
}

void journal(const world::World& w, const Target& t, std::string_view name, Status status) {
  WindowNumber window = 0;
  if (const App* app = ax_tree::app_of(w, t.pid)) window = ax_tree::drawn_in(*app, t.token);
  sim::ax::detail::record({0, t.pid, t.token, window, std::string(name), status});
}

}  // namespace

Ref create_application(pid_t pid) {
  const bool none = world::read([pid](const world::World& w) {
    const App* app = ax_tree::app_of(w, pid);
    return app && app->knobs.no_application_element;
  });
  if (none) return nullptr;
  return sim::ax::element(pid, ax_tree::APP);
}

Ref create_system_wide() { return sim::ax::element(0, 0); }

Status get_pid(const Ref& element, pid_t& pid) {
  const auto* e = detail::as_element(element);
  if (!e) return ILLEGAL_ARGUMENT;
  if (e->pid == 0) return INVALID_UI_ELEMENT;
  pid = e->pid;
  return SUCCESS;
}

Status set_messaging_timeout(const Ref& element, float seconds) {
  const auto* e = detail::as_element(element);
  if (!e || !(seconds >= 0)) return ILLEGAL_ARGUMENT;
  // Walks set a time-out before nearly every message: the world is looked at only once a test has
  // made a time-out fail somewhere.
  if (e->pid != 0 && sim::ax::detail::timeout_knobs()) {
    const auto failed = world::read([&](const world::World& w) -> std::optional<Status> {
      const App* app = ax_tree::app_of(w, e->pid);
      if (!app) return std::nullopt;
      auto it = app->elements.find(e->token);
      if (it == app->elements.end()) return std::nullopt;
      const auto* k = knob_of(it->second, sim::ax::TIMEOUT);
      return k ? k->status : std::nullopt;
    });
    if (failed) return *failed;
  }
  e->timeout.store(seconds);
  return SUCCESS;
}

Status copy_attribute_value(const Ref& element, std::string_view attribute, Ref& out) {
  out.reset();
  const std::string_view names[] = {attribute};
  return message<false>(element, "copy_attribute_value", names, [&](const world::World& w, const Target& t, const Found& f) {
    auto a = read_found(w, t, f, attribute);
    if (a.status == 0) out = std::move(a.value);
    return a.status;
  });
}

Status copy_multiple_attribute_values(const Ref& element, std::span<const std::string_view> attributes,
                                      BatchOptions options, Ref& out) {
  out.reset();
  if (attributes.empty()) return ILLEGAL_ARGUMENT;
  return message<false>(element, "copy_multiple_attribute_values", attributes, [&](const world::World& w, const Target& t, const Found& f) -> Status {
    const Element* e = f.element;  // none for the system-wide element
    if (f.app && f.app->knobs.refuse_batches) return ILLEGAL_ARGUMENT;
    std::vector<Ref> items;
    items.reserve(attributes.size());
    int delta = 0;
    for (auto name : attributes) {
      const Knob* k = e ? knob_of(*e, name) : nullptr;
      if (k) delta += k->batch_length_delta;
      if (k && k->null_batch_entry) {
        items.push_back(nullptr);
        continue;
      }
      auto a = read_found(w, t, f, name);
      if (a.status != 0) {
        if (options == BatchOptions::StopOnError) return a.status;
        items.push_back(error_value(a.status));
      } else {
        items.push_back(a.value ? a.value : null());
      }
    }
    if (delta < 0) items.resize(items.size() - std::min<std::size_t>(items.size(), static_cast<std::size_t>(-delta)));
    for (int i = 0; i < delta; ++i) items.push_back(null());
    out = array(std::move(items));
    return SUCCESS;
  });
}

Status get_attribute_value_count(const Ref& element, std::string_view attribute, std::int64_t& count) {
  count = 0;
  const std::string_view names[] = {attribute};
  return message<false>(element, "get_attribute_value_count", names, [&](const world::World& w, const Target& t, const Found& f) -> Status {
    if (!t.system) {
      if (const auto* k = knob_of(*f.element, attribute); k && k->count) {
        count = *k->count;
        return SUCCESS;
      }
    }
    auto a = read_found(w, t, f, attribute);
    if (a.status != 0) return a.status;
    const auto n = array_count(a.value);
    if (n < 0) return ILLEGAL_ARGUMENT;
    count = n;
    return SUCCESS;
  });
}

Status copy_attribute_values(const Ref& element, std::string_view attribute, std::int64_t index, std::int64_t max_values,
                             Ref& out) {
  out.reset();
  const std::string_view names[] = {attribute};
  return message<false>(element, "copy_attribute_values", names, [&](const world::World& w, const Target& t, const Found& f) -> Status {
    auto a = read_found(w, t, f, attribute);
    if (a.status != 0) return a.status;
    const auto n = array_count(a.value);
    if (n < 0 || index < 0 || max_values < 0 || index > n) return ILLEGAL_ARGUMENT;
    std::vector<Ref> items;
    for (std::int64_t i = index; i < n && i - index < max_values; ++i) items.push_back(array_at(a.value, i));
    out = array(std::move(items));
    return SUCCESS;
  });
}

Status copy_parameterized_attribute_value(const Ref& element, std::string_view attribute, const Ref& parameter, Ref& out) {
  out.reset();
  const std::string_view names[] = {attribute};
  return message<false>(element, "copy_parameterized_attribute_value", names, [&](const world::World& w, const Target& t, const Found& f) -> Status {
    if (t.system) return PARAMETERIZED_ATTRIBUTE_UNSUPPORTED;
    if (const auto* k = knob_of(*f.element, attribute)) {
      if (k->status) return *k->status;
      if (k->value) {
        out = *k->value;
        return SUCCESS;
      }
    }
    auto a = ax_tree::parameterized(w, *f.app, t.pid, *f.element, attribute, parameter);
    if (a.status == 0) out = std::move(a.value);
    return a.status;
  });
}

Status is_attribute_settable(const Ref& element, std::string_view attribute, bool& settable) {
  settable = false;
  const std::string_view names[] = {attribute};
  return message<false>(element, "is_attribute_settable", names, [&](const world::World& w, const Target& t, const Found& f) -> Status {
    if (t.system) return SUCCESS;
    if (const auto* k = knob_of(*f.element, attribute); k && k->status) return *k->status;
    settable = ax_tree::settable(w, *f.app, *f.element, attribute);
    return SUCCESS;
  });
}

Status set_attribute_value(const Ref& element, std::string_view attribute, const Ref& value) {
  const std::string_view names[] = {attribute};
  return message<true>(element, "set_attribute_value", names, [&](world::World& w, const Target& t, const Found& f) -> Status {
    if (t.system) return ILLEGAL_ARGUMENT;
    Status s = 0;
    if (const auto* k = knob_of(*f.element, attribute); k && k->status) {
      s = *k->status;
    } else {
      App* app = ax_tree::mutable_app(w, t.pid);
      s = ax_tree::write(w, *app, t.pid, t.token, attribute, value);
    }
    journal(w, t, attribute, s);
    return s;
  });
}

Status copy_action_names(const Ref& element, Ref& out) {
  out.reset();
  const std::string_view names[] = {sim::ax::ACTIONS};
  return message<false>(element, "copy_action_names", names, [&](const world::World&, const Target& t, const Found& f) -> Status {
    if (t.system) {
      out = array({});
      return SUCCESS;
    }
    if (const auto* k = knob_of(*f.element, sim::ax::ACTIONS)) {
      if (k->status) return *k->status;
      if (k->value) {
        out = *k->value;
        return SUCCESS;
      }
    }
    std::vector<Ref> items;
    for (const auto& a : f.element->actions) items.push_back(string(a));
    out = array(std::move(items));
    return SUCCESS;
  });
}

Status perform_action(const Ref& element, std::string_view action) {
  const std::string_view names[] = {action};
  return message<true>(element, "perform_action", names, [&](world::World& w, const Target& t, const Found& f) -> Status {
    if (t.system) return ACTION_UNSUPPORTED;
    Status s = 0;
    if (const auto* k = knob_of(*f.element, action); k && k->status) {
      s = *k->status;
    } else {
      App* app = ax_tree::mutable_app(w, t.pid);
      s = ax_tree::perform(w, *app, t.pid, t.token, action);
    }
    journal(w, t, action, s);
    return s;
  });
}

Status copy_element_at_position(const Ref& element, float x, float y, Ref& out) {
  out.reset();
  const std::string_view names[] = {sim::ax::HIT};
  return message<false>(element, "copy_element_at_position", names, [&](const world::World& w, const Target& t, const Found& f) -> Status {
    pid_t only = 0;
    if (!t.system) {
      if (const auto* k = knob_of(*f.element, sim::ax::HIT)) {
        if (k->status) return *k->status;
        if (k->value) {
          out = *k->value;
          return SUCCESS;
        }
      }
      only = t.pid;
    }
    const auto [pid, token] = ax_tree::hit(w, only, x, y);
    if (token == 0) return NO_VALUE;
    out = sim::ax::element(pid, token);
    return SUCCESS;
  });
}

bool is_process_trusted() {
  return world::read([](const world::World& w) { return w.permissions.accessibility; });
}

bool resolvable(std::string_view symbol) { return !sim::ax::detail::missing(symbol); }

Status get_window(const Ref& element, std::uint32_t& window) {
  window = 0;
  const std::string_view names[] = {sim::ax::WINDOW};
  return message<false>(element, "get_window", names, [&](const world::World&, const Target& t, const Found& f) -> Status {
    if (t.system) return FAILURE;
    if (const auto* k = knob_of(*f.element, sim::ax::WINDOW)) {
      if (k->status) return *k->status;
      if (k->value) {
        const auto n = number_i64(*k->value);
        window = n ? static_cast<std::uint32_t>(n->value) : 0;
        return SUCCESS;
      }
    }
    const auto n = ax_tree::drawn_in(*f.app, t.token);
    if (n == 0) return FAILURE;
    window = n;
    return SUCCESS;
  });
}

namespace detail {

Status read_message(const Ref& element, std::string_view call, std::string_view name,
                    const std::function<Status(const world::World&, pid_t, std::uint64_t)>& answer) {
  const std::string_view names[] = {name};
  return message<false>(element, call, names, [&](const world::World& w, const Target& t, const Found&) -> Status {
    if (t.system) return ILLEGAL_ARGUMENT;
    return answer(w, t.pid, t.token);
  });
}

}  // namespace detail

Ref text_marker_range_create(const Ref& start, const Ref& end) {
  if (type_of(start) != TypeId::TextMarker || type_of(end) != TypeId::TextMarker) return nullptr;
  return std::make_shared<detail::TextMarkerRangeObject>(start, end);
}

}  // namespace platform::ax
