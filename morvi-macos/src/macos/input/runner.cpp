#include "macos/input/runner.h"

#include <algorithm>
#include <chrono>
#include <cmath>
#include <mutex>
#include <optional>
#include <string>
#include <utility>
#include <variant>

#include <fmt/format.h>

#include "macos/ax/ax.h"
#include "macos/ax/notifications.h"
#include "macos/ax/windows.h"
#include "macos/input/guard.h"
#include "macos/input/records.h"
#include "macos/input/tap.h"
#include "macos/presence/cursor.h"
#include "macos/session.h"
#include "macos/trace.h"
#include "platform/events.h"
#include "platform/preferences.h"

namespace macos::input {

namespace clock = platform::clock;
using actions::Plan;
using std::chrono::milliseconds;

namespace {

constexpr auto SETTLE_FOR = milliseconds(700);
constexpr auto SETTLE_SLICE = milliseconds(100);
// The most the settle watch's registrations may take together.
constexpr auto SETTLE_SETUP = milliseconds(300);
// Ticks of the person's key repeat settings.
constexpr double REPEAT_TICK_MS = 15;
// A repeat setting past this is no real setting: larger values would overflow the duration.
constexpr double REPEAT_LIMIT_MS = 10000;

constexpr std::string_view SETTLE_NOTIFICATIONS[] = {
    "AXValueChanged",           "AXUIElementDestroyed",      "AXCreated",
    "AXLayoutChanged",          "AXFocusedUIElementChanged", "AXSelectedChildrenChanged",
    "AXSelectedTextChanged",    "AXTitleChanged",            "AXWindowCreated",
};

error::Record refusal_record() {
  error::Record record;
  record.executed = 0;
  record.delivered = error::Delivered::None;
  return record;
}

std::unexpected<error::Error> refuse(error::Code code, std::string message) {
  error::Error error(code, std::move(message));
  error.record = std::make_unique<error::Record>(refusal_record());
  return std::unexpected(std::move(error));
}

// Whether the step aims at a point in the window rather than at an element or the keyboard.
bool aims_at_point(const Plan& step) {
  return std::visit(
      [](const auto& s) -> bool {
        using S = std::decay_t<decltype(s)>;
        if constexpr (std::is_same_v<S, Plan::Click> || std::is_same_v<S, Plan::Move> ||
                      std::is_same_v<S, Plan::Scroll>) {
          return !s.at.node.has_value();
        } else {
          return std::is_same_v<S, Plan::MouseDown> || std::is_same_v<S, Plan::MouseUp> ||
                 std::is_same_v<S, Plan::Drag>;
        }
      },
      step.step);
}

bool is_keyboard(Plan::Kind kind) {
  return kind == Plan::Kind::Type || kind == Plan::Kind::Paste || kind == Plan::Kind::Key ||
         kind == Plan::Kind::KeyDown || kind == Plan::Kind::KeyUp;
}

// Half away from zero, and never "-0".
std::int64_t round_away(double v) { return static_cast<std::int64_t>(std::round(v)); }

// The centre of an element's rectangle clipped to the frame, in window-local points.
std::optional<actions::Point> clipped_centre(const ax::Live& element, const model::Bounds& frame) {
  auto bounds = element.point_bounds(frame.x, frame.y);
  if (!bounds || !*bounds) return std::nullopt;
  const auto& b = **bounds;
  if (!std::isfinite(b.x) || !std::isfinite(b.y) || !std::isfinite(b.width) || !std::isfinite(b.height)) return std::nullopt;
  if (b.width <= 0 || b.height <= 0) return std::nullopt;
  const double left = std::max(b.x, 0.0);
  const double right = std::min(b.x + b.width, frame.width);
  const double top = std::max(b.y, 0.0);
  const double bottom = std::min(b.y + b.height, frame.height);
  if (!(left < right) || !(top < bottom)) return std::nullopt;
  return actions::Point{(left + right) / 2, (top + bottom) / 2};
}

// The window-local point the agent cursor is shown at before a step, if any.
std::optional<actions::Point> hint_for(Batch& batch, const Plan& step) {
  const auto kind = step.kind();
  if (is_keyboard(kind)) {
    if (batch.key_hint_shown) return std::nullopt;
    batch.key_hint_shown = true;
    if (auto focused = batch.focused_element(); focused && *focused) {
      if (auto centre = clipped_centre(**focused, batch.frame)) return centre;
    }
    if (batch.surface.is_screen()) return std::nullopt;
    return actions::Point{batch.frame.width / 2, batch.frame.height / 2};
  }
  batch.key_hint_shown = false;
  return std::visit(
      [&](const auto& s) -> std::optional<actions::Point> {
        using S = std::decay_t<decltype(s)>;
        if constexpr (std::is_same_v<S, Plan::Click> || std::is_same_v<S, Plan::Move> ||
                      std::is_same_v<S, Plan::Scroll>) {
          return actions::Point{s.at.x, s.at.y};
        } else if constexpr (std::is_same_v<S, Plan::Drag>) {
          return actions::Point{s.from.x, s.from.y};
        } else if constexpr (std::is_same_v<S, Plan::SetValue> || std::is_same_v<S, Plan::SelectText> ||
                             std::is_same_v<S, Plan::PerformAction>) {
          auto element = batch.element(s.node);
          if (!element || !*element) return std::nullopt;
          return clipped_centre(**element, batch.frame);
        } else {
          return std::nullopt;
        }
      },
      step.step);
}

void send_hint(const Batch& batch, const actions::Point& local) {
  cursor::Point point;
  if (const auto* target = batch.surface.target()) {
    point.anchor = cursor::Anchor::Window;
    point.target = model::to_json(*target);
  } else {
    point.anchor = cursor::Anchor::Any;
  }
  point.x = batch.frame.x + local.x;
  point.y = batch.frame.y + local.y;
  cursor::send(std::move(point));
}

Result<void> guard_check(Batch& batch, bool force) {
  auto borrowed = batch.guard.borrow();
  if (!borrowed) return {};
  return (*borrowed)->person.check(force);
}

bool recently_touched(std::uint32_t window) {
  const auto now = clock::now();
  std::lock_guard lock(SHARED.mutex);
  return std::ranges::any_of(SHARED.value.touches,
                             [&](const Touch& touch) { return touch.window == window && now - touch.at < FRESH; });
}

struct SettleWatch {
  std::optional<ax::Notifications> watch;
  bool stopped = false;  // a stop came while it was being set up
};

// Registers the notifications that tell when the application has settled; no watch when nothing
// could be registered. Bounded as a whole: a hung application must not hold the batch here.
SettleWatch settle_watch(pid_t pid, std::uint64_t stop_generation) {
  SettleWatch out;
  auto notifications = ax::Notifications::create(pid);
  if (!notifications) return out;
  auto app = ax::Live::application(pid);
  if (!app) return out;
  auto element = ax::Element::checked(app->ref());
  if (!element) return out;
  const auto registered = ax::watch_all(*notifications, *element, SETTLE_NOTIFICATIONS, SETTLE_SETUP,
                                        [&] { return STOPS.load() != stop_generation; });
  out.stopped = registered.cut;
  if (registered.added > 0) out.watch = std::move(*notifications);
  return out;
}

Result<void> settle(Batch& batch, ax::Notifications& watch) {
  const auto start = clock::now();
  const auto deadline = start + SETTLE_FOR;
  std::uint64_t count = 0;
  auto checks = [&]() -> Result<void> {
    if (auto shared = check_shared(batch.stop_generation); !shared) return shared;
    return guard_check(batch, false);
  };
  Result<void> outcome;
  for (;;) {
    if (outcome = checks(); !outcome) break;
    const auto now = clock::now();
    if (now >= deadline) break;
    const auto slice = std::min<clock::Duration>(deadline - now, SETTLE_SLICE);
    if (watch.next(slice)) {
      ++count;
      continue;
    }
    outcome = checks();
    break;
  }
  trace::line("settle: {} notifications, {} ms", count,
              std::chrono::duration_cast<milliseconds>(clock::now() - start).count());
  return outcome;
}

// Keeps the handed-back record up to date after step `step` gave `ok`.
void bookkeep_handled(Batch& batch, const Plan& step, bool ok, bool through_handled) {
  const auto kind = step.kind();
  if (ok && through_handled && kind == Plan::Kind::Click) batch.keys_to_handled = true;
  if (ok && !through_handled &&
      (kind == Plan::Kind::Click || kind == Plan::Kind::MouseDown || kind == Plan::Kind::Drag)) {
    batch.handled.reset();
    batch.keys_to_handled = false;
    batch.aimed_pointer.reset();
  }
  if (const auto* key = std::get_if<Plan::Key>(&step.step)) {
    std::uint64_t flags = 0;
    for (const auto& k : key->keys) flags |= k.modifier_flag;
    for (const auto& k : key->keys) {
      if (k.modifier_flag == 0 && hotkey(k.keycode, flags)) batch.keys_to_handled = false;
    }
  }
}

std::optional<nlohmann::json> handled_value(const Request& request, const Batch& batch) {
  if (!request.handled) return std::nullopt;
  if (!batch.handled) return nlohmann::json(nullptr);
  actions::Handled out{batch.handled->pid, batch.handled->window_id, batch.keys_to_handled, batch.aimed_pointer};
  return actions::to_json(out);
}

std::string released_sentence(const Released& released, const Batch& batch) {
  return fmt::format("the {} button was released at [{}, {}] in {} points", actions::wire_name(released.button),
                     round_away(released.at.x - batch.frame.x), round_away(released.at.y - batch.frame.y),
                     batch.surface.is_screen() ? "display" : "window");
}

// Everything that ends a batch, whether its steps succeeded or not.
Result<Ran> finish(Request& request, Batch& batch, std::optional<ax::Notifications>& settling,
                   std::optional<std::pair<std::size_t, error::Error>> failed) {
  Result<void> outcome;
  if (failed) {
    auto& [index, error] = *failed;
    const bool cut = error.code == error::Code::Stopped || error.code == error::Code::Paused;
    if (cut && batch.step_keys > 0 && index < request.steps.size()) {
      // A single chord whose key already went down counts as done: the application saw it. So does a
      // paste whose Command-V went down: its text went in (or goes in) whatever came after.
      const auto& cut_step = request.steps[index].step;
      const auto* key = std::get_if<Plan::Key>(&cut_step);
      if ((key != nullptr && key->repeat == 1) || std::holds_alternative<Plan::Paste>(cut_step)) {
        batch.executed = index + 1;
      }
    }
    error.index = index;
    outcome = std::unexpected(std::move(error));
  } else if (auto last = guard_check(batch, true); !last) {
    // Forced: a panel the last step opened within 50 ms of the previous look would otherwise stay
    // over the person's windows, unnoted, when no settle wait follows.
    last.error().index.reset();
    outcome = std::move(last);
  }

  auto released = batch.hand_back(outcome);
  auto let_go = batch.release();
  if (!released) released = let_go;
  batch.restore_key();

  if (outcome && settling && batch.executed > 0) {
    if (auto settled = settle(batch, *settling); !settled) {
      settled.error().index.reset();
      outcome = std::move(settled);
    }
  }

  const auto posted = POSTED.load();
  trace::line("batch: end executed {} posted {} {}", batch.executed, posted,
              outcome ? std::string("ok") : error::to_string(outcome.error()));
  cursor::send(cursor::Finish{});
  WATCHING.store(false);
  TARGET_PID.store(0);
  const auto delivered =
      batch.executed > 0 || posted > 0 || batch.wrote ? error::Delivered::Partial : error::Delivered::None;
  if (auto record = batch.guard.take()) {
    for (auto& note : record->person.notes) batch.notes.push_back(std::move(note));
  }
  (void)watch(false);
  auto effects = std::move(batch.notes);
  auto handled = handled_value(request, batch);

  if (outcome) return Ran{std::move(effects), std::move(handled), batch.executed};
  error::Error error = std::move(outcome.error());
  auto record = std::make_unique<error::Record>();
  record->executed = batch.executed;
  record->delivered = delivered;
  record->effects = std::move(effects);
  record->handled = std::move(handled);
  error.record = std::move(record);
  if (released) error.context = fmt::format("{}; {}", error.context, released_sentence(*released, batch));
  return std::unexpected(std::move(error));
}

// The first `count` characters of UTF-8 text, never cutting one in two.
std::string first_characters(std::string text, std::size_t count) {
  std::size_t seen = 0;
  for (std::size_t at = 0; at < text.size(); ++at) {
    if ((static_cast<unsigned char>(text[at]) & 0xC0) == 0x80) continue;  // a continuation byte
    if (seen++ == count) {
      text.resize(at);
      break;
    }
  }
  return text;
}

std::optional<std::size_t> next_non_wait(const std::vector<Plan>& steps, std::size_t after) {
  for (std::size_t j = after + 1; j < steps.size(); ++j) {
    if (steps[j].kind() != Plan::Kind::Wait) return j;
  }
  return std::nullopt;
}

// Where the real pointer is now: the location of a fresh null event.
actions::Point pointer_location() {
  if (auto event = platform::events::create(nullptr)) return {event->location.x, event->location.y};
  const auto at = platform::events::pointer_location();
  return {at.x, at.y};
}

}  // namespace

Result<Ran> run(Request request) {
  std::unique_lock lock(RUN, std::try_to_lock);
  if (!lock.owns_lock()) return fail(error::Code::Busy, "A run_actions batch is already executing");
  BATCH_HELD.store(true);
  {
    std::lock_guard state(BATCH_STATE);
    const auto* target = request.surface.target();
    DRIVEN_PID.store(target != nullptr ? target->pid : 0);
    BATCHES.fetch_add(1);
    BATCH_RUNNING.store(true);
  }
  auto result = run_locked(std::move(request));
  BATCH_RUNNING.store(false);
  BATCH_HELD.store(false);
  return result;
}

Result<Ran> run_locked(Request request) {
  const model::Target* target = request.surface.target();
  if (target != nullptr) {
    if (recently_touched(target->window_id)) {
      return refuse(error::Code::Paused, fmt::format("The person used the driven window {} less than {} ms ago",
                                                     target->window_id, FRESH.count()));
    }
    if (macos::windows::parked(target->bounds) && std::ranges::any_of(request.steps, aims_at_point)) {
      return refuse(error::Code::NoWindow,
                    fmt::format("parked_offscreen: window {} of {} has less than 5% of its area on any display, "
                                "which is how AeroSpace and similar window managers hide the windows of another "
                                "workspace, so a point there reaches nothing; nothing was sent. Act on it by index "
                                "or title, which reaches the window where it is, or ask the person to switch to "
                                "its workspace",
                                target->window_id, app_name(target->pid)));
    }
    add_driven(target->pid);
  }
  cursor::send(cursor::Track{model::to_json(request.surface), request.stop_generation});
  PERSON_EVENT.store(0);
  POSTED.store(0);

  const model::Bounds frame = target != nullptr ? target->bounds : macos::windows::main_display();
  const auto initial_repeat = key_repeat_rates("InitialKeyRepeat", 500);
  const auto repeat = key_repeat_rates("KeyRepeat", 83);

  std::optional<ax::Notifications> settling;
  bool stopped_in_setup = false;
  if (target != nullptr && !request.steps.empty() && request.steps.back().kind() != Plan::Kind::Wait) {
    auto set_up = settle_watch(target->pid, request.stop_generation);
    settling = std::move(set_up.watch);
    stopped_in_setup = set_up.stopped;
  }

  std::optional<GuardRecord> guard;
  if (target != nullptr) {
    Guard person;
    person.person = frontmost_pid();
    person.above = above_ids(person.person);
    person.target_pid = target->pid;
    person.target_window = target->window_id;
    TARGET_PID.store(target->pid);
    TARGET_WINDOW.store(target->window_id);
    guard = GuardRecord{std::move(person), target->pid, target->window_id};
  }

  if (auto on = watch(true); !on) {
    TARGET_PID.store(0);
    // The cursor was told to track; it must not be left waiting for steps that never come.
    cursor::send(cursor::Finish{});
    return std::unexpected(std::move(on.error()));
  }

  Batch batch;
  batch.surface = request.surface;
  if (request.handled) {
    batch.aimed_pointer = request.handled->pointer;
    batch.keys_to_handled = request.handled->keys;
  }
  batch.handled = request.handled;
  batch.initial_repeat = initial_repeat;
  batch.repeat = repeat;
  if (guard) batch.guard.put(std::move(*guard));
  batch.frame = frame;
  batch.elements = request.elements;
  batch.stop_generation = request.stop_generation;
  batch.pointer = pointer_location();
  batch.key_window.presses_at_start = PRESSES.load();

  trace::line("batch: start target {} actions {}", model::to_string(request.surface), request.steps.size());

  if (stopped_in_setup) {
    if (auto stopped = check_shared(batch.stop_generation); !stopped) {
      return finish(request, batch, settling, std::make_pair(std::size_t{0}, std::move(stopped.error())));
    }
  }

  // The preflight reads the application for every step; a stop ends those reads as it ends a step's.
  auto refused = [&] {
    const ax::StopScope reads(stop_check(batch));
    return batch.preflight(request.steps);
  }();
  if (!refused) {
    auto error = std::move(refused.error());
    const std::size_t index = error.index.value_or(0);
    return finish(request, batch, settling, std::make_pair(index, std::move(error)));
  }

  for (std::size_t i = 0; i < request.steps.size(); ++i) {
    const Plan& step = request.steps[i];
    const auto label = i < request.labels.size() ? request.labels[i] : std::nullopt;
    cursor::send(cursor::Label{label});
    const auto posted_before = POSTED.load();
    if (trace::enabled()) trace::line("action {}: {}", i, first_characters(actions::describe(step), 120));

    batch.step_key_events = 0;
    batch.step_keys = 0;
    batch.step_typed.reset();
    batch.key_window.twin.reset();
    batch.key_window.recheck = true;
    const auto next = next_non_wait(request.steps, i);
    batch.next_is_press = next && request.steps[*next].kind() == Plan::Kind::MouseDown;

    auto outcome = [&]() -> Result<bool> {
      // The hint and the step read the application before they act, one message at a time, which a
      // slow application answers late: every read asks the stop first, so a stop ends the step
      // within about one message. Ends with the step: the release, the give-back and the settle
      // wait after it are not cut.
      const ax::StopScope reads(stop_check(batch));
      if (auto shared = check_shared(batch.stop_generation); !shared) return std::unexpected(std::move(shared.error()));
      if (auto checked = guard_check(batch, false); !checked) return std::unexpected(std::move(checked.error()));
      if (auto attended = macos::session::attended(&batch.surface); !attended) {
        return std::unexpected(std::move(attended.error()));
      }
      if (batch.surface.is_screen()) {
        if (auto aimed = batch.aim(i, step)) {
          if (!*aimed) return std::unexpected(std::move(aimed->error()));
          return true;
        }
      }
      if (auto hint = hint_for(batch, step)) send_hint(batch, *hint);
      if (step.kind() == Plan::Kind::SetValue || step.kind() == Plan::Kind::PerformAction) {
        cursor::send(cursor::Pulse{});
      }
      if (auto acted = batch.act(i, step); !acted) return std::unexpected(std::move(acted.error()));
      return false;
    }();

    bookkeep_handled(batch, step, outcome.has_value(), outcome.value_or(false));
    trace::line("action {}: done, posted {} events, {}", i, POSTED.load() - posted_before,
                outcome ? "ok" : "failed");
    if (!outcome) return finish(request, batch, settling, std::make_pair(i, std::move(outcome.error())));
    batch.executed = i + 1;
  }
  return finish(request, batch, settling, std::nullopt);
}

nlohmann::json stop() {
  STOPS.fetch_add(1);
  // BATCH_HELD is set and cleared only while RUN is held; reading it never contends with a batch
  // that is taking the lock at this moment.
  return nlohmann::json{{"inFlight", BATCH_HELD.load()}};
}

Result<void> check_stop(std::uint64_t generation) {
  if (STOPS.load() != generation) {
    return fail(error::Code::Stopped, "Stop was acknowledged; no further input is injected");
  }
  return {};
}

std::function<Result<void>()> stop_check(const Batch& batch) {
  return [generation = batch.stop_generation] { return check_stop(generation); };
}

std::function<Result<void>()> write_check(Batch& batch, std::function<Result<void>()> check) {
  // A step's write reaches the application as surely as an event, also when a stop then cuts the
  // wait that would have seen it take: the reply must not say that nothing was delivered.
  return [&batch, check = std::move(check)]() -> Result<void> {
    if (auto r = check(); !r) return r;
    batch.wrote = true;
    return {};
  };
}

Result<void> check_shared(std::uint64_t generation) {
  if (auto stopped = check_stop(generation); !stopped) return stopped;
  const auto event = PERSON_EVENT.load();
  if (event == 0) return {};
  if (TARGET_PID.load() == 0) {
    return fail(error::Code::Paused,
                fmt::format("The person used the mouse or keyboard during a screen batch (event type {})", event));
  }
  return fail(error::Code::Paused,
              fmt::format("The person used the driven window {} (event type {})", TARGET_WINDOW.load(), event));
}

clock::Duration key_repeat_rates(std::string_view name, double default_ms) {
  double ms = default_ms;
  const auto value = platform::preferences::copy_app_value(name);
  if (const double* number = std::get_if<double>(&value)) {
    const double ticks = *number;
    if (std::isfinite(ticks) && ticks > 0 && ticks * REPEAT_TICK_MS <= REPEAT_LIMIT_MS) ms = ticks * REPEAT_TICK_MS;
  }
  return std::chrono::duration_cast<clock::Duration>(std::chrono::duration<double, std::milli>(ms));
}

}  // namespace macos::input
