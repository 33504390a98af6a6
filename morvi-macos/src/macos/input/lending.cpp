// Lending as the steps see it: the entry points, releasing and cancelling a held button, ending a
// lend with the batch, and raising one window of an application.
#include "macos/input/lending.h"

#include <algorithm>
#include <ranges>

#include <fmt/format.h>

#include "macos/ax/live.h"
#include "macos/input/lend_window.h"
#include "macos/input/pointer.h"
#include "macos/input/post.h"
#include "macos/presence/cursor.h"

namespace macos::input {

namespace ev = platform::events;

LendSeams default_lend_seams() {
  LendSeams s;
  s.lend_window = [](Batch& batch, const std::vector<actions::Point>& points) { return lend_window(batch, points); };
  s.exposed_lent = [](Batch& batch, const std::vector<actions::Point>& points, error::Code code) {
    return exposed_lent(batch, points, code);
  };
  s.give_back_lent = [](Batch& batch, std::optional<error::Code> code) { give_back_lent(batch, code); };
  return s;
}

LendSeams& lend_seams() {
  static auto* s = new LendSeams(default_lend_seams());
  return *s;
}

Result<void> lend(Batch& batch, const std::vector<actions::Point>& points) {
  if (batch.lent) return exposed(batch, points, error::Code::BadTarget);
  if (!batch.guard.has()) return {};
  return lend_seams().lend_window(batch, points);
}

Result<void> exposed(Batch& batch, const std::vector<actions::Point>& points, error::Code code) {
  if (!batch.lent) return {};
  return lend_seams().exposed_lent(batch, points, code);
}

void give_back(Batch& batch, std::optional<error::Code> code) {
  if (!batch.lent) return;
  lend_seams().give_back_lent(batch, code);
}

Result<void> drop_button(Batch& batch, actions::Button which) {
  auto shown = exposed(batch, {batch.pointer}, error::Code::BadTarget);
  if (shown) return button(batch, which, false, 1, 0);
  if (auto at = cancel_press(batch, which)) return fail(cancelled(batch, std::move(shown.error()), which, *at));
  return shown;
}

std::optional<actions::Point> cancel_press(Batch& batch, actions::Button which) {
  if (!batch.lent || !batch.lent->press_point) return std::nullopt;
  const auto at = *batch.lent->press_point;
  const auto flags = held_flags(batch);
  for (const auto type : {dragged_type(which), up_type(which)}) {
    if (auto event = mouse(batch, type, which, 1, flags, at)) post_unchecked(batch, **event);
  }
  batch.pointer = at;
  const auto entry = std::ranges::find_if(batch.held.rbegin(), batch.held.rend(), [&](const Held& h) {
    return h.kind == Held::Kind::Button && h.button == which;
  });
  if (entry != batch.held.rend()) batch.held.erase(std::next(entry).base());
  cursor::send(cursor::Button{std::ranges::any_of(batch.held, [](const Held& h) { return h.kind == Held::Kind::Button; })});
  return at;
}

error::Error cancelled(const Batch& batch, error::Error error, actions::Button which, actions::Point press_point) {
  error.context = fmt::format(
      "{}; the press was cancelled by returning the {} button to where it was pressed, [{}, {}] in window points, and "
      "releasing it there",
      error.context, actions::wire_name(which), round_half_away(press_point.x - batch.frame.x),
      round_half_away(press_point.y - batch.frame.y));
  return error;
}

std::optional<Released> hand_back(Batch& batch, Result<void>& outcome) {
  if (!batch.lent) return std::nullopt;
  std::vector<actions::Button> buttons;
  for (const auto& h : std::views::reverse(batch.held)) {
    if (h.kind == Held::Kind::Button) buttons.push_back(h.button);
  }
  std::optional<Released> reported;
  for (const auto which : buttons) {
    if (outcome) {
      auto shown = exposed(batch, {batch.pointer}, error::Code::BadTarget);
      if (shown) {
        if (button(batch, which, false, 1, 0) && !reported) reported = Released{which, batch.pointer};
        continue;
      }
      if (auto at = cancel_press(batch, which)) {
        outcome = fail(cancelled(batch, std::move(shown.error()), which, *at));
      } else {
        outcome = std::move(shown);
      }
      continue;
    }
    const auto at = cancel_press(batch, which);
    if (!reported && at) reported = Released{which, *at};
  }
  give_back(batch, outcome ? std::nullopt : std::optional(outcome.error().code));
  return reported;
}

void raise_window(pid_t pid, std::uint32_t window, const std::function<bool()>& stopped) {
  auto app = ax::Live::application(pid);
  if (!app) return;
  auto listed = app->children_up_to("AXWindows", 256);
  if (!listed) return;
  for (const auto& candidate : *listed) {
    if (candidate.window_id() != window) continue;
    if (stopped && stopped()) return;
    (void)candidate.perform("AXRaise");
    return;
  }
}

}  // namespace macos::input
