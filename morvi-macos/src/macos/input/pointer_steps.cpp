// The pointer steps and the accessibility steps.
#include "macos/input/pointer_steps.h"

#include <algorithm>
#include <chrono>
#include <cmath>
#include <optional>
#include <ranges>
#include <string>
#include <vector>

#include <fmt/format.h>

#include "macos/ax/actions.h"
#include "macos/ax/windows.h"
#include "macos/presence/cursor.h"
#include "macos/input/addressing.h"
#include "macos/input/keys.h"
#include "macos/input/lending.h"
#include "macos/input/options.h"
#include "macos/input/points.h"
#include "macos/input/pointer.h"
#include "macos/input/post.h"
#include "macos/input/records.h"
#include "macos/input/runner.h"
#include "platform/clock.h"
#include "platform/events.h"
#include "platform/window_server.h"

namespace macos::input {

namespace ev = platform::events;
namespace clock = platform::clock;
using namespace std::chrono_literals;

namespace {

constexpr auto CLICK_HOLD = 30ms;
constexpr auto SCROLL_SPACING = 8ms;
constexpr std::int64_t LINES_PER_CHUNK = 3;
constexpr double LINES_PER_PAGE = 10;
constexpr double DRAG_RATE = 60;  // motion events a second
constexpr std::int64_t MIN_SEGMENT_STEPS = 2;
constexpr auto CURSOR_POLL = 2ms;
constexpr auto CURSOR_WAIT = 60ms;

actions::Point global_of(const Batch& batch, actions::Point local) {
  return {local.x + batch.frame.x, local.y + batch.frame.y};
}

bool holds(const Batch& batch, actions::Button which) {
  return std::ranges::any_of(batch.held, [&](const Held& h) { return h.kind == Held::Kind::Button && h.button == which; });
}

std::size_t count_held(const Batch& batch, actions::Button which) {
  return static_cast<std::size_t>(
      std::ranges::count_if(batch.held, [&](const Held& h) { return h.kind == Held::Kind::Button && h.button == which; }));
}

bool any_button_held(const Batch& batch) {
  return std::ranges::any_of(batch.held, [](const Held& h) { return h.kind == Held::Kind::Button; });
}

Result<void> motion_to(Batch& batch, actions::Point global) {
  return motion(batch, global, global.x - batch.pointer.x, global.y - batch.pointer.y);
}

std::string stale_points(const Batch& batch) {
  return fmt::format("The {} scrolled to reveal element {}, so points read before it are stale; take a new observation "
                     "and send this action in a new batch",
                     batch.surface.is_screen() ? "display" : "window", batch.scrolled.value_or(0));
}

clock::Duration seconds(double s) {
  return std::chrono::duration_cast<clock::Duration>(std::chrono::duration<double>(s));
}

// The bounds of the display that holds the point, else of the main display.
model::Bounds display_around(actions::Point p) {
  if (auto found = ev::displays_with_point(ev::Point{p.x, p.y}, 1); found && !found->empty()) {
    if (auto rect = platform::window_server::display_bounds(found->front())) {
      return {rect->x, rect->y, rect->width, rect->height};
    }
  }
  return windows::main_display();
}

// Motion steps for each segment of a drag lasting `ms`.
std::vector<std::int64_t> segment_steps(const std::vector<actions::Point>& points, std::uint64_t ms) {
  std::vector<double> lengths;
  double total = 0;
  for (std::size_t i = 0; i + 1 < points.size(); ++i) {
    lengths.push_back(std::hypot(points[i + 1].x - points[i].x, points[i + 1].y - points[i].y));
    total += lengths.back();
  }
  const double n = std::ceil(DRAG_RATE * static_cast<double>(ms) / 1000);
  std::vector<std::int64_t> steps;
  for (const double length : lengths) {
    const double share = total > 0 ? length / total * n : n / static_cast<double>(lengths.size());
    steps.push_back(std::max(round_half_away(share), MIN_SEGMENT_STEPS));
  }
  return steps;
}

// Presses, moves along the points and releases; the first error ends it.
Result<void> drag_along(Batch& batch, const std::vector<actions::Point>& points, const std::vector<std::int64_t>& steps,
                        clock::Duration interval, actions::Button which) {
  if (auto moved = motion_to(batch, points.front()); !moved) return moved;
  if (auto pressed = button(batch, which, true, 1, 0); !pressed) return pressed;
  for (std::size_t i = 0; i < steps.size() && i + 1 < points.size(); ++i) {
    const auto& p = points[i];
    const auto& q = points[i + 1];
    const auto m = steps[i];
    for (std::int64_t k = 1; k <= m; ++k) {
      if (auto paused = pause_for(batch, interval); !paused) return paused;
      const double t = static_cast<double>(k) / static_cast<double>(m);
      if (auto moved = motion_to(batch, {p.x + (q.x - p.x) * t, p.y + (q.y - p.y) * t}); !moved) return moved;
    }
  }
  return drop_button(batch, which);
}

bool is_text_role(std::string_view role) {
  return role == "AXTextArea" || role == "AXComboBox" || role == "AXSearchField" || role == "AXTextField";
}

}  // namespace

Result<void> click_step(Batch& batch, const actions::Plan::Click& step) {
  std::optional<ax::Live> found;
  if (POSTED.load() == 0 && step.at.node) {
    auto live = element(batch, *step.at.node);
    if (!live) return fail(std::move(live.error()));
    found = std::move(*live);
    if (step.count == 1 && step.modifiers == 0 && batch.held.empty()) {
      if (auto shown = bring_into_view(batch, *step.at.node, *found); !shown) return shown;
      auto clicked = ax_actions::click(*found, step.button, write_check(batch, stop_check(batch)));
      if (!clicked) return fail(std::move(clicked.error()));
      if (*clicked == ax_actions::Outcome::Done) {
        cursor::send(cursor::Pulse{});
        return {};
      }
    }
  }
  auto point = point_of(batch, step.at, found ? &*found : nullptr, true, true);
  if (!point) return fail(std::move(point.error()));
  const auto global = global_of(batch, *point);
  if (auto clear = uncovered(batch, global); !clear) return clear;
  if (auto addressed = address(batch); !addressed) return addressed;
  if (auto moved = motion_to(batch, global); !moved) return moved;
  cursor::send(cursor::Pulse{});
  for (std::int64_t n = 1; n <= step.count; ++n) {
    if (auto down = button(batch, step.button, true, n, step.modifiers); !down) return down;
    if (auto held = pause_for(batch, CLICK_HOLD); !held) return held;
    if (auto up = button(batch, step.button, false, n, step.modifiers); !up) return up;
  }
  return {};
}

Result<void> move_step(Batch& batch, const actions::Plan::Move& step) {
  if (batch.next_is_press && !batch.lent && batch.guard.has()) {
    auto point = pointer_target(batch, step.at, true, true);
    if (!point) return fail(std::move(point.error()));
    batch.pointer = global_of(batch, *point);
    batch.pointer_placed = true;
    show_pointer(batch, batch.pointer);
    return {};
  }
  if (auto addressed = address(batch); !addressed) return addressed;
  auto point = pointer_target(batch, step.at, true, true);
  if (!point) return fail(std::move(point.error()));
  return motion_to(batch, global_of(batch, *point));
}

Result<void> move_by_step(Batch& batch, const actions::Plan::MoveBy& step) {
  if (auto addressed = address(batch); !addressed) return addressed;
  const auto location = real_pointer();
  if (!ev::cursor_visible()) {
    if (auto moved = motion(batch, location, 0, 0); !moved) return moved;
    const auto until = clock::now() + CURSOR_WAIT;
    while (!ev::cursor_visible() && clock::now() < until) {
      if (auto paused = pause_for(batch, CURSOR_POLL); !paused) return paused;
    }
    // Still hidden: only the deltas carry the movement.
    if (!ev::cursor_visible()) return motion(batch, location, step.dx, step.dy);
  }
  const auto d = display_around(location);
  const actions::Point target{std::clamp(location.x + step.dx, d.x, d.x + d.width - 1),
                              std::clamp(location.y + step.dy, d.y, d.y + d.height - 1)};
  return motion(batch, target, step.dx, step.dy);
}

Result<void> mouse_down_step(Batch& batch, const actions::Plan::MouseDown& step) {
  if (holds(batch, step.button)) return {};
  if (batch.guard.has() && !batch.pointer_placed) {
    return fail(error::Code::UnsupportedInBackground,
                "The press has no position in the handle's window, because the earlier action ran through "
                "accessibility without moving the pointer; move(point) before mouseDown");
  }
  const bool had_guard = batch.guard.has();
  if (auto lent = lend(batch, {batch.pointer}); !lent) return lent;
  // The real pointer, now lent, goes to the press point.
  if (had_guard) {
    if (auto moved = motion(batch, batch.pointer, 0, 0); !moved) return moved;
  }
  return button(batch, step.button, true, 1, 0);
}

Result<void> mouse_up_step(Batch& batch, const actions::Plan::MouseUp& step) {
  if (!holds(batch, step.button)) return {};
  if (auto addressed = address(batch); !addressed) return addressed;
  if (auto dropped = drop_button(batch, step.button); !dropped) return dropped;
  if (!any_button_held(batch)) give_back(batch, std::nullopt);
  return {};
}

Result<void> drag_step(Batch& batch, const actions::Plan::Drag& step) {
  auto from = pointer_target(batch, step.from, true, false);
  if (!from) return fail(std::move(from.error()));
  auto to = pointer_target(batch, step.to, false, false);
  if (!to) return fail(std::move(to.error()));
  if (!step.via.empty() && batch.scrolled) return fail(error::Code::StaleTarget, stale_points(batch));

  std::vector<actions::Point> points{global_of(batch, *from)};
  for (const auto& via : step.via) points.push_back(global_of(batch, via));
  points.push_back(global_of(batch, *to));
  const auto steps = segment_steps(points, step.ms);
  std::int64_t total = 0;
  for (const auto s : steps) total += s;
  const auto interval = seconds(static_cast<double>(step.ms) / 1000 / static_cast<double>(total));

  const bool lent_before = batch.lent.has_value();
  const bool had_guard = batch.guard.has();
  const auto held_before = count_held(batch, step.button);
  if (auto lent = lend(batch, points); !lent) return lent;

  auto outcome = drag_along(batch, points, steps, interval, step.button);
  if (!had_guard || lent_before) return outcome;
  // This drag lent the window: it gives it back too.
  std::optional<actions::Point> cancelled_at;
  if (!outcome && count_held(batch, step.button) > held_before) cancelled_at = cancel_press(batch, step.button);
  give_back(batch, outcome ? std::nullopt : std::optional(outcome.error().code));
  if (!outcome && cancelled_at) return fail(cancelled(batch, std::move(outcome.error()), step.button, *cancelled_at));
  return outcome;
}

Result<void> scroll_step(Batch& batch, const actions::Plan::Scroll& step) {
  double amount = step.amount;
  std::optional<ax::Live> found;
  if (step.at.node) {
    if (POSTED.load() == 0) {
      auto live = element(batch, *step.at.node);
      if (!live) return fail(std::move(live.error()));
      const auto check = [&batch]() { return check_shared(batch.stop_generation); };
      auto scrolled = ax_actions::scroll(*live, step.direction, amount, write_check(batch, check));
      if (!scrolled) return fail(std::move(scrolled.error()));
      if (*scrolled == ax_actions::Outcome::Done) return {};
      found = std::move(*live);
    }
    // Pages through accessibility; lines on the wheel.
    amount *= LINES_PER_PAGE;
  }
  auto point = point_of(batch, step.at, found ? &*found : nullptr, true, true);
  if (!point) return fail(std::move(point.error()));
  const auto global = global_of(batch, *point);
  if (auto clear = uncovered(batch, global); !clear) return clear;
  if (batch.guard.has()) {
    if (auto valid = windows::validate(batch.surface); !valid) return valid;
  }
  if (auto moved = motion_to(batch, global); !moved) return moved;

  std::int64_t count = std::max<std::int64_t>(round_half_away(amount), 1);
  while (count > 0) {
    const auto n = static_cast<std::int32_t>(std::min(count, LINES_PER_CHUNK));
    std::int32_t wheel1 = 0;
    std::int32_t wheel2 = 0;
    switch (step.direction) {
      case actions::Direction::Up: wheel1 = n; break;
      case actions::Direction::Down: wheel1 = -n; break;
      case actions::Direction::Left: wheel2 = n; break;
      case actions::Direction::Right: wheel2 = -n; break;
    }
    const ev::EventSource source{ev::SourceState::HidSystem};
    auto event = ev::create_scroll(&source, ev::ScrollUnit::Line, 2, wheel1, wheel2, 0);
    if (!event) return fail(error::Code::InjectionFailed, "CoreGraphics refused to construct a scroll event");
    event->location = ev::Point{global.x, global.y};
    event->flags = held_flags(batch);
    if (auto to = delivery(batch)) {
      address_to(*event, to->window, ev::Point{global.x - batch.frame.x, global.y - batch.frame.y});
    }
    if (auto posted = post(batch, *event); !posted) return posted;
    if (n < count) {
      if (auto paused = pause_for(batch, SCROLL_SPACING); !paused) return paused;
    }
    count -= n;
  }
  return {};
}

Result<void> set_value_step(Batch& batch, const actions::Plan::SetValue& step) {
  auto live = element(batch, step.node);
  if (!live) return fail(std::move(live.error()));
  auto role = live->string("AXRole");
  if (!role) return fail(std::move(role.error()));
  const std::string kind = role->value_or("");
  const bool popup = kind == "AXPopUpButton";
  if (popup && step.submit) {
    return fail(error::Code::Unsupported,
                "submit presses Return in a text field; a pop-up button takes its option from setValue alone");
  }
  if (auto shown = bring_into_view(batch, step.node, *live); !shown) return shown;
  if (popup) {
    if (!step.value.is_string()) {
      return fail(error::Code::Unsupported, "setValue on a pop-up button takes the title of one of its options as a string");
    }
    return pick_option(batch, *live, step.value.get_ref<const std::string&>());
  }
  if (is_text_role(kind)) {
    auto settable = live->settable("AXFocused");
    if (!settable) return fail(std::move(settable.error()));
    if (auto r = check_stop(batch.stop_generation); !r) return r;
    if (*settable) {
      if (auto focused = live->set_bool("AXFocused", true); !focused) return focused;
    }
  }
  if (auto written = ax_actions::set_value(*live, step.value, write_check(batch, stop_check(batch))); !written) return written;
  if (step.submit) return submit_value(batch, *live, step.value);
  return {};
}

Result<void> select_text_step(Batch& batch, const actions::Plan::SelectText& step) {
  auto live = element(batch, step.node);
  if (!live) return fail(std::move(live.error()));
  if (auto shown = bring_into_view(batch, step.node, *live); !shown) return shown;
  return ax_actions::select_text(*live, step.text, step.prefix, step.suffix, step.cursor, write_check(batch, stop_check(batch)));
}

Result<void> perform_action_step(Batch& batch, const actions::Plan::PerformAction& step) {
  auto live = element(batch, step.node);
  if (!live) return fail(std::move(live.error()));
  if (step.action != "AXScrollToVisible") {
    if (auto shown = bring_into_view(batch, step.node, *live); !shown) return shown;
  }
  return ax_actions::perform_action(*live, step.action, write_check(batch, stop_check(batch)));
}

}  // namespace macos::input
