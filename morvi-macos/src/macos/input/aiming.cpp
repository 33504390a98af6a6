#include "macos/input/aiming.h"

#include <sys/types.h>

#include <cstdint>
#include <string>
#include <utility>
#include <variant>
#include <vector>

#include <fmt/format.h>

#include "macos/ax/live.h"
#include "macos/ax/windows.h"
#include "macos/input/guard.h"
#include "macos/input/keys.h"
#include "macos/input/pointer.h"
#include "macos/input/tap.h"
#include "macos/trace.h"
#include "platform/workspace.h"

namespace macos::input {

using actions::Plan;
using actions::Point;

namespace {

// Layers from here up are the system's raised windows (status items, overlays, the Dock); below it
// the floating and panel layers of applications.
constexpr std::int64_t RAISED_LAYER = 9;

bool contains(const model::Bounds& b, Point g) {
  return b.x <= g.x && g.x < b.x + b.width && b.y <= g.y && g.y < b.y + b.height;
}

bool is_pointer_kind(Plan::Kind kind) {
  return kind == Plan::Kind::Click || kind == Plan::Kind::Move || kind == Plan::Kind::Drag ||
         kind == Plan::Kind::Scroll;
}

// The step's own point where it acts first: a Drag's start. None for steps without one or whose
// point names an element.
std::optional<Point> bare_point(const Plan& step) {
  return std::visit(
      [](const auto& s) -> std::optional<Point> {
        using S = std::decay_t<decltype(s)>;
        if constexpr (std::is_same_v<S, Plan::Click> || std::is_same_v<S, Plan::Move> ||
                      std::is_same_v<S, Plan::Scroll>) {
          if (s.at.node) return std::nullopt;
          return Point{s.at.x, s.at.y};
        } else if constexpr (std::is_same_v<S, Plan::Drag>) {
          if (s.from.node) return std::nullopt;
          return Point{s.from.x, s.from.y};
        } else {
          return std::nullopt;
        }
      },
      step.step);
}

// Where the step leaves the pointer: a Drag's end, else its own point (display-local).
std::optional<Point> end_point(const Plan& step) {
  if (const auto* drag = std::get_if<Plan::Drag>(&step.step)) return Point{drag->to.x, drag->to.y};
  if (const auto* click = std::get_if<Plan::Click>(&step.step)) return Point{click->at.x, click->at.y};
  if (const auto* scroll = std::get_if<Plan::Scroll>(&step.step)) return Point{scroll->at.x, scroll->at.y};
  return std::nullopt;
}

// A chord that is a system hotkey goes to whoever the system gives it, never to a background window.
bool is_hotkey(const Plan::Key& key) {
  std::uint64_t flags = 0;
  for (const auto& k : key.keys) flags |= k.modifier_flag;
  for (const auto& k : key.keys) {
    if (k.modifier_flag == 0 && hotkey(k.keycode, flags)) return true;
  }
  return false;
}

// Whether the person's front window sits above the ordinary layer. A failed reading counts as an
// ordinary window.
bool front_window_raised() {
  auto app = ax::Live::application(frontmost_pid());
  if (!app) return false;
  auto focused = app->element("AXFocusedWindow");
  if (!focused || !*focused) return false;
  const auto id = (*focused)->window_id();
  if (!id) return false;
  auto stack = windows::stack();
  if (!stack) return false;
  for (const auto& entry : *stack) {
    if (entry.number == *id && entry.layer > 0) return true;
  }
  return false;
}

// Whether the application the accessibility hit test finds at g really owns a raised window there.
bool raised_receives(const std::vector<windows::Stacked>& stack, Point g) {
  auto system = ax::Live::system_wide();
  if (!system) return false;
  auto hit = system->element_at(g.x, g.y);
  if (!hit) return false;
  const auto pid = hit->pid();
  if (!pid) return false;
  for (const auto& entry : stack) {
    if (entry.pid == *pid && entry.layer >= RAISED_LAYER && contains(entry.bounds, g)) return true;
  }
  return false;
}

std::string covered_refusal(const std::string& name) {
  return fmt::format(
      "This screen action is meant for the {} window the last application handle named, which another window "
      "covers; it needs that window in front, and computer use never brings a window forward on its own, so "
      "nothing was sent. Act through the {} handle by index instead",
      name, name);
}

Point moved(Point p, Point by) { return {p.x + by.x, p.y + by.y}; }

// The nested window batch for the handed-back window: what it copies from the outer batch.
void build_nested(Batch& nested, const Batch& outer, const model::Target& target) {
  nested.surface = model::Surface::window(target);
  nested.frame = target.bounds;
  nested.guard.put(GuardRecord{Guard::make(target.pid, target.window_id, std::nullopt), target.pid,
                               target.window_id});
  nested.stop_generation = outer.stop_generation;
  nested.pointer = outer.pointer;
  nested.last_key_time = outer.last_key_time;
  nested.key_window.presses_at_start = outer.key_window.presses_at_start;
  nested.key_window.recheck = true;
  nested.initial_repeat = outer.initial_repeat;
  nested.repeat = outer.repeat;
}

// Runs the step in the nested batch: the checks, the keyboard for text, the step, the guard.
Result<void> run_nested(Batch& nested, const Plan& step) {
  if (auto r = check(nested); !r) return r;
  if (step.kind() == Plan::Kind::Type) {
    if (auto r = prepare_keyboard(nested, TargetCheck::SameWindow); !r) return r;
  }
  if (auto r = nested.act(0, step); !r) return r;
  auto record = nested.guard.borrow();
  if (!record) return {};
  return (*record)->person.check(false);
}

}  // namespace

std::optional<actions::Handled> behind(Batch& batch) {
  if (!batch.handled || batch.guard.has()) return std::nullopt;
  const pid_t pid = batch.handled->pid;
  if (pid == frontmost_pid()) return std::nullopt;
  auto app = platform::workspace::application(pid);
  if (!app || app->terminated) return std::nullopt;
  return batch.handled;
}

bool aimed(Batch& batch, const Plan& step) {
  if (!batch.surface.is_screen()) return false;
  const auto kind = step.kind();
  if (is_pointer_kind(kind)) {
    const auto at = bare_point(step);
    if (!at) return false;
    auto handled = behind(batch);
    if (!handled) return false;
    return covering(*handled, moved(*at, {batch.frame.x, batch.frame.y}));
  }
  if (kind == Plan::Kind::MouseDown) return batch.handled.has_value() && batch.aimed_pointer.has_value();
  if (kind == Plan::Kind::Type || kind == Plan::Kind::Paste || kind == Plan::Kind::Key) {
    if (!batch.keys_to_handled || !batch.held.empty()) return false;
    if (const auto* key = std::get_if<Plan::Key>(&step.step); key != nullptr && is_hotkey(*key)) return false;
    if (!behind(batch)) return false;
    return !front_window_raised();
  }
  return false;
}

bool covering(const actions::Handled& handled, Point g) {
  auto stack = windows::stack();
  if (!stack) return false;
  const auto& entries = *stack;
  const bool on_handled = std::ranges::any_of(entries, [&](const windows::Stacked& e) {
    return e.pid == handled.pid && e.number == handled.window_id && contains(e.bounds, g);
  });
  if (!on_handled) return false;
  const auto top = std::ranges::find_if(entries, [&](const windows::Stacked& e) { return contains(e.bounds, g); });
  if (top == entries.end()) return false;
  if (top->layer >= RAISED_LAYER && raised_receives(entries, g)) return false;
  const auto base = std::ranges::find_if(entries, [&](const windows::Stacked& e) {
    return e.layer >= 0 && e.layer < RAISED_LAYER && contains(e.bounds, g);
  });
  if (base == entries.end() || base->layer != 0 || base->pid == handled.pid) return false;
  if (panel_host(base->pid) == handled.pid) return false;
  return true;
}

std::optional<Plan> localized(const Batch& batch, const Plan& step, Point origin) {
  const Point by{batch.frame.x - origin.x, batch.frame.y - origin.y};
  auto shift = [&](actions::Spot& spot) {
    spot.x += by.x;
    spot.y += by.y;
  };
  Plan out = step;
  if (auto* click = std::get_if<Plan::Click>(&out.step)) {
    if (click->at.node) return std::nullopt;
    shift(click->at);
  } else if (auto* scroll = std::get_if<Plan::Scroll>(&out.step)) {
    if (scroll->at.node) return std::nullopt;
    shift(scroll->at);
  } else if (auto* drag = std::get_if<Plan::Drag>(&out.step)) {
    if (drag->from.node || drag->to.node) return std::nullopt;
    shift(drag->from);
    shift(drag->to);
    for (auto& via : drag->via) via = moved(via, by);
  }
  return out;
}

Result<void> deliver_aimed(Batch& batch, const Plan& step, const actions::Handled& handled) {
  const pid_t pid = handled.pid;
  const std::uint32_t window = handled.window_id;
  const std::string name = app_name(pid);
  const auto kind = step.kind();
  const Point display{batch.frame.x, batch.frame.y};

  if (is_pointer_kind(kind) && batch.scrolled) {
    return fail(error::Code::StaleTarget,
                fmt::format("The {} scrolled to reveal element {}, so points read before it are stale; take a new "
                            "observation and send this action in a new batch",
                            "display", *batch.scrolled));
  }
  auto listed = windows::on_screen();
  if (!listed) return std::unexpected(std::move(listed.error()));
  const auto entry = std::ranges::find_if(
      *listed, [&](const windows::WindowInfo& w) { return w.pid == pid && w.number == window; });
  if (entry == listed->end()) {
    return fail(error::Code::StaleTarget,
                fmt::format("The {} window the last application handle named is no longer on screen, so nothing was "
                            "sent for this action; take a screenshot of computer.screen to see what is there",
                            name));
  }
  const model::Bounds frame = entry->bounds;
  const Point origin{frame.x, frame.y};

  if (const auto* move = std::get_if<Plan::Move>(&step.step)) {
    const Point global = moved({move->at.x, move->at.y}, display);
    batch.pointer = global;
    batch.aimed_pointer = Point{global.x - origin.x, global.y - origin.y};
    trace::line("aim: kept the move to window {} of {} for a later press", window, pid);
    return {};
  }

  if (kind == Plan::Kind::MouseDown) {
    // MouseDown is aimed only with a known aimed pointer; without one there is nothing to press at.
    const Point a = batch.aimed_pointer.value_or(Point{-1, -1});
    if (a.x < 0 || a.y < 0 || a.x >= frame.width || a.y >= frame.height) {
      return fail(error::Code::StaleTarget,
                  fmt::format("The {} window the earlier pointer action went to no longer reaches that point, so "
                              "nothing was sent for this press; take a screenshot of computer.screen and move to the "
                              "point again",
                              name));
    }
    const Point global = moved(a, origin);
    if (!contains(windows::main_display(), global)) {
      return fail(error::Code::StaleTarget,
                  fmt::format("The point the earlier pointer action chose in the {} window is no longer on the main "
                              "display, so nothing was sent for this press; take a screenshot of computer.screen and "
                              "move to the point again",
                              name));
    }
    batch.pointer = global;
  }

  const auto started = windows::process_started_at_ms(pid);
  if (!started) {
    return fail(error::Code::StaleTarget, fmt::format("{} is no longer running; nothing was sent for this action", name));
  }

  // A press through a one-step window batch could never hold: that batch lets every button go when
  // it ends. So a press meant for the covered window is refused like any step that needs it in front.
  if (kind == Plan::Kind::MouseDown) return fail(error::Code::UnsupportedInBackground, covered_refusal(name));

  auto local = localized(batch, step, origin);
  if (!local || !batch.held.empty()) return fail(error::Code::UnsupportedInBackground, covered_refusal(name));

  Batch nested;
  build_nested(nested, batch, model::Target{pid, *started, window, frame});

  if (auto refused = nested.preflight({*local}); !refused) {
    auto error = std::move(refused.error());
    error.index.reset();
    if (error.code != error::Code::UnsupportedInBackground) return std::unexpected(std::move(error));
    return fail(error::Code::UnsupportedInBackground,
                fmt::format("This screen action is meant for the {} window the last application handle named, which "
                            "another window covers, and computer use never brings a window forward on its own; "
                            "nothing was sent for it. {}",
                            name, error.context));
  }

  trace::line("aim: to window {} of {} through the window", window, pid);
  auto result = run_nested(nested, *local);

  // Whatever happened, the nested batch leaves nothing held and the key window as it found it.
  (void)nested.hand_back(result);
  (void)nested.release();
  nested.restore_key();
  batch.last_key_time = nested.last_key_time;
  for (auto& note : nested.notes) batch.notes.push_back(std::move(note));
  if (auto record = nested.guard.take()) {
    for (auto& note : record->person.notes) batch.notes.push_back(std::move(note));
  }
  if (!result) {
    batch.executed += nested.executed;
    batch.step_keys += nested.step_keys;
  }

  if (auto end = end_point(step)) {
    const Point global = moved(*end, display);
    batch.pointer = global;
    batch.aimed_pointer = Point{global.x - origin.x, global.y - origin.y};
  }

  if (result) return {};
  auto error = std::move(result.error());
  const bool pointer = kind == Plan::Kind::Click || kind == Plan::Kind::Drag || kind == Plan::Kind::Scroll;
  if (pointer && error.context.find('[') != std::string::npos) {
    error.context = fmt::format("{} (points in this message are in the {} window's frame, which starts at [{}, {}] "
                                "on the screen)",
                                error.context, name, round_half_away(origin.x - display.x),
                                round_half_away(origin.y - display.y));
  }
  return std::unexpected(std::move(error));
}

Result<void> check(Batch& batch) {
  if (auto shared = check_shared(batch.stop_generation); !shared) return shared;
  auto borrowed = batch.guard.borrow();
  if (!borrowed) return {};
  return (*borrowed)->person.check(false);
}

std::optional<Result<void>> aim(Batch& batch, const Plan& step) {
  if (!aimed(batch, step)) {
    // The real pointer goes elsewhere: a press that follows is meant for where it lands, not for
    // the point remembered in the handed-back window.
    const auto kind = step.kind();
    if (batch.surface.is_screen() && (kind == Plan::Kind::Move || kind == Plan::Kind::MoveBy)) {
      batch.aimed_pointer.reset();
    }
    return std::nullopt;
  }
  // MouseDown is aimed on the aimed pointer alone, so it may come without a record behind it.
  if (!batch.handled) return std::nullopt;
  return deliver_aimed(batch, step, *batch.handled);
}

}  // namespace macos::input
