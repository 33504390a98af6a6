// Mouse events, addressing, motion, buttons and the end-of-batch release.
#include "macos/input/pointer.h"

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <ranges>

#include <fmt/format.h>

#include "macos/ax/app_windows.h"
#include "macos/ax/ax.h"
#include "macos/ax/windows.h"
#include "macos/input/addressing.h"
#include "macos/input/guard.h"
#include "macos/input/key_window.h"
#include "macos/input/lending.h"
#include "macos/input/post.h"
#include "macos/input/runner.h"
#include "macos/presence/cursor.h"
#include "macos/skylight.h"
#include "macos/trace.h"
#include "platform/clock.h"

namespace macos::input {

namespace ev = platform::events;

namespace {

constexpr ev::EventType DOWN_TYPES[] = {ev::type::LEFT_MOUSE_DOWN, ev::type::RIGHT_MOUSE_DOWN, ev::type::OTHER_MOUSE_DOWN};
constexpr ev::EventType UP_TYPES[] = {ev::type::LEFT_MOUSE_UP, ev::type::RIGHT_MOUSE_UP, ev::type::OTHER_MOUSE_UP};
constexpr ev::EventType DRAGGED_TYPES[] = {ev::type::LEFT_MOUSE_DRAGGED, ev::type::RIGHT_MOUSE_DRAGGED,
                                           ev::type::OTHER_MOUSE_DRAGGED};

std::size_t index_of(actions::Button button) { return static_cast<std::size_t>(button); }

bool holds_a_button(const Batch& batch) {
  return std::ranges::any_of(batch.held, [](const Held& h) { return h.kind == Held::Kind::Button; });
}

}  // namespace

std::int64_t round_half_away(double v) {
  // Converting a value outside the integer's range is undefined: a far point saturates instead.
  constexpr double LIMIT = 9.2e18;
  if (std::isnan(v)) return 0;
  return static_cast<std::int64_t>(std::round(std::clamp(v, -LIMIT, LIMIT)));
}

ev::EventType down_type(actions::Button button) { return DOWN_TYPES[index_of(button)]; }
ev::EventType up_type(actions::Button button) { return UP_TYPES[index_of(button)]; }
ev::EventType dragged_type(actions::Button button) { return DRAGGED_TYPES[index_of(button)]; }

actions::Point real_pointer() {
  if (auto event = ev::create(nullptr)) return {event->location.x, event->location.y};
  const auto at = ev::pointer_location();
  return {at.x, at.y};
}

std::optional<Delivery> delivery(Batch& batch) {
  if (!batch.guard.has()) return std::nullopt;
  if (auto record = batch.guard.borrow()) return Delivery{(*record)->delivery_pid, (*record)->delivery_window};
  // A guard check holds the record: the delivery window is the target's.
  if (const auto* target = batch.surface.target()) return Delivery{target->pid, target->window_id};
  return std::nullopt;
}

Result<ev::EventRef> mouse(Batch& batch, ev::EventType type, actions::Button button, std::int64_t click_state,
                           std::uint64_t flags, actions::Point global) {
  const ev::EventSource source{ev::SourceState::HidSystem};
  auto event = ev::create_mouse(&source, type, ev::Point{global.x, global.y}, static_cast<ev::MouseButton>(button));
  if (!event) return fail(error::Code::InjectionFailed, "CoreGraphics refused to construct a mouse event");
  ev::set_integer_field(*event, ev::field::MOUSE_CLICK_STATE, click_state);
  event->flags = flags;
  if (auto to = delivery(batch)) {
    address_to(*event, to->window, ev::Point{global.x - batch.frame.x, global.y - batch.frame.y});
  }
  return event;
}

Result<void> address(Batch& batch) {
  auto record = batch.guard.borrow();
  if (!record || (*record)->window_addressed) return {};
  const Delivery to{(*record)->delivery_pid, (*record)->delivery_window};
  // The reads below come before the activation record, which a stop during them keeps back.
  const ax::StopScope reads(stop_check(batch));
  if (const auto* target = batch.surface.target()) {
    auto live = windows::current_window(*target);
    if (!live) return fail(std::move(live.error()));
    if (auto matched = target->require_match(*live); !matched) return matched;
  }
  if (const auto focused = ax::focused_window(to.pid); focused && *focused != to.window) {
    const std::uint32_t candidates[] = {*focused};
    if (!windows::twin_of(to.window, candidates)) {
      const auto name = app_name(to.pid);
      return fail(error::Code::BadTarget,
                  fmt::format("window {} is not the window {} has in focus (window {}), and a pointer press would "
                              "move {}'s focus to it, taking the person's window from them; nothing was sent. Click "
                              "an element by index, which presses it through accessibility, or use setValue or scroll",
                              to.window, name, *focused, name));
    }
  }
  if (batch.surface.target() != nullptr) note_original_key(batch, to.pid);
  if (auto r = check_stop(batch.stop_generation); !r) return r;
  if (to.pid == frontmost_pid()) batch.key_window.touched = true;
  if (!skylight::focus_window(to.pid, to.window, true)) {
    return fail(error::Code::NoWindow,
                fmt::format("The activation record could not be delivered to window {}; nothing was sent", to.window));
  }
  trace::line("address: activation record to {} window {}", to.pid, to.window);
  (*record)->window_addressed = true;
  return {};
}

void show_pointer(const Batch& batch, actions::Point global) {
  cursor::Point point;
  if (const auto* target = batch.surface.target()) {
    point.anchor = cursor::Anchor::Window;
    point.target = model::to_json(*target);
  } else {
    point.anchor = cursor::Anchor::Any;
  }
  point.x = global.x;
  point.y = global.y;
  cursor::send(std::move(point));
}

Result<void> motion(Batch& batch, actions::Point global, double dx, double dy) {
  if (auto shown = exposed(batch, {global}, error::Code::BadTarget); !shown) return shown;
  ev::EventType type = ev::type::MOUSE_MOVED;
  actions::Button which = actions::Button::Left;
  std::int64_t click_state = 0;
  const auto last = std::ranges::find_if(batch.held.rbegin(), batch.held.rend(),
                                         [](const Held& h) { return h.kind == Held::Kind::Button; });
  if (last != batch.held.rend()) {
    which = last->button;
    type = dragged_type(which);
    click_state = 1;
  }
  auto event = mouse(batch, type, which, click_state, held_flags(batch), global);
  if (!event) return fail(std::move(event.error()));
  ev::set_integer_field(**event, ev::field::MOUSE_DELTA_X, round_half_away(dx));
  ev::set_integer_field(**event, ev::field::MOUSE_DELTA_Y, round_half_away(dy));
  if (auto posted = post(batch, **event); !posted) return posted;
  batch.pointer = global;
  batch.pointer_placed = true;
  batch.aimed_pointer.reset();
  show_pointer(batch, global);
  return {};
}

Result<void> button(Batch& batch, actions::Button which, bool down, std::int64_t click_state, std::uint64_t flags) {
  auto event = mouse(batch, down ? down_type(which) : up_type(which), which, click_state, flags | held_flags(batch),
                     batch.pointer);
  if (!event) return fail(std::move(event.error()));
  if (!down) {
    // A release is never held back: no checks, and its answer is not looked at.
    post_unchecked(batch, **event);
    const auto entry = std::ranges::find_if(batch.held.rbegin(), batch.held.rend(), [&](const Held& h) {
      return h.kind == Held::Kind::Button && h.button == which;
    });
    if (entry != batch.held.rend()) batch.held.erase(std::next(entry).base());
    cursor::send(cursor::Button{holds_a_button(batch)});
    return {};
  }
  bool prime = false;
  std::optional<Delivery> to;
  if (auto record = batch.guard.borrow(); record && !(*record)->window_primed) {
    (*record)->window_primed = true;
    prime = true;
    to = Delivery{(*record)->delivery_pid, (*record)->delivery_window};
  }
  if (prime) {
    if (batch.surface.target() != nullptr) note_original_key(batch, to->pid);
    auto pair = primer(to->window, ev::Point{batch.frame.x, batch.frame.y});
    if (!pair) return fail(std::move(pair.error()));
    if (auto posted = post(batch, *pair->first); !posted) return posted;
    post_unchecked(batch, *pair->second);
    batch.key_window.reached = true;
  }
  if (auto posted = post(batch, **event); !posted) return posted;
  if (batch.lent && !batch.lent->press_point) batch.lent->press_point = batch.pointer;
  batch.held.push_back(Held{Held::Kind::Button, which, {}});
  cursor::send(cursor::Button{true});
  return {};
}

std::optional<Released> release(Batch& batch) {
  batch.repeat_candidate.reset();
  std::optional<Released> released;
  while (!batch.held.empty()) {
    const Held entry = batch.held.back();
    batch.held.pop_back();
    Result<ev::EventRef> event = fail(error::Code::Internal, "");
    if (entry.kind == Held::Kind::Key) {
      if (entry.key.modifier_flag != 0) space_keys_uncut(batch);
      batch.last_key_time = platform::clock::now();
      event = key_event(entry.key.modifier_flag != 0, entry.key.keycode, false, held_flags(batch));
    } else {
      event = mouse(batch, up_type(entry.button), entry.button, 1, held_flags(batch), batch.pointer);
      if (event) released = Released{entry.button, batch.pointer};
    }
    if (!event) {
      std::fputs(fmt::format("Releasing held input failed: {}\n", error::to_string(event.error())).c_str(), stderr);
      continue;
    }
    post_unchecked(batch, **event);
  }
  cursor::send(cursor::Button{false});
  return released;
}

}  // namespace macos::input
