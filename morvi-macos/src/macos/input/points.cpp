// Aiming a step: elements by node, points, scrolling into view, covered points.
#include "macos/input/points.h"

#include <cmath>
#include <optional>
#include <variant>
#include <algorithm>
#include <string>
#include <vector>

#include <fmt/format.h>

#include "macos/ax/app_windows.h"
#include "macos/ax/windows.h"
#include "macos/input/pointer.h"
#include "macos/input/records.h"
#include "macos/input/runner.h"
#include "macos/trace.h"

namespace macos::input {

namespace {

constexpr std::string_view SCROLL_TO_VISIBLE = "AXScrollToVisible";

enum class Clip : std::uint8_t { Unknown, Outside };

// The centre of the element's rectangle clipped to the frame (window-local); Unknown when the
// rectangle is not known with finite values and a positive size, Outside when nothing of it is in the
// frame.
Result<std::variant<actions::Point, Clip>> visible_centre(const Batch& batch, const ax::Live& element) {
  auto bounds = element.point_bounds(batch.frame.x, batch.frame.y);
  if (!bounds) return fail(std::move(bounds.error()));
  if (!*bounds) return Clip::Unknown;
  const auto& b = **bounds;
  if (!std::isfinite(b.x) || !std::isfinite(b.y) || !std::isfinite(b.width) || !std::isfinite(b.height) ||
      !(b.width > 0) || !(b.height > 0)) {
    return Clip::Unknown;
  }
  const double left = std::max(b.x, 0.0);
  const double right = std::min(b.x + b.width, batch.frame.width);
  const double top = std::max(b.y, 0.0);
  const double bottom = std::min(b.y + b.height, batch.frame.height);
  if (right > left && bottom > top) return actions::Point{(left + right) / 2, (top + bottom) / 2};
  return Clip::Outside;
}

// Errors that go on as they are where a failed read or action would otherwise be taken as the
// element's answer: no permission, and a read a stop cut, which says nothing about the element.
bool passed_on(const error::Error& e) {
  return e.code == error::Code::PermissionDenied || e.code == error::Code::Stopped;
}

// A coordinate rounded half away from zero for a message, kept a double so that a far point reads
// as itself ("1e+300"), and never as "-0".
double whole(double v) { return std::round(v) + 0.0; }

std::string_view area(const Batch& batch) { return batch.surface.is_screen() ? "display" : "window"; }

Result<void> require_target(const Batch& batch) {
  const auto* target = batch.surface.target();
  if (target == nullptr) return {};
  auto live = windows::current_window(*target);
  if (!live) return fail(std::move(live.error()));
  return target->require_match(*live);
}

}  // namespace

Result<ax::Live> element(Batch& batch, std::uint64_t node) {
  if (!batch.elements) return fail(error::Code::StaleRef, "The current observation has no element ledger");
  auto ref = batch.elements->element(node);
  if (!ref) return fail(error::Code::StaleRef, fmt::format("Element is not retained in the current observation: {}", node));
  auto live = ax::Live::from_ledger(*ref);
  if (auto valid = live.validate(batch.surface, *batch.elements); !valid) return fail(std::move(valid.error()));
  return live;
}

Result<actions::Point> pointer_target(Batch& batch, const actions::Spot& spot, bool within, bool may_scroll) {
  std::optional<ax::Live> found;
  if (POSTED.load() == 0 && spot.node) {
    auto live = element(batch, *spot.node);
    if (!live) return fail(std::move(live.error()));
    found = std::move(*live);
  }
  return point_of(batch, spot, found ? &*found : nullptr, within, may_scroll);
}

Result<actions::Point> point_of(Batch& batch, const actions::Spot& spot, const ax::Live* element, bool within,
                                bool may_scroll) {
  if (auto matched = require_target(batch); !matched) return fail(std::move(matched.error()));
  if (element != nullptr) {
    auto centre = visible_centre(batch, *element);
    if (!centre) return fail(std::move(centre.error()));
    if (const auto* point = std::get_if<actions::Point>(&*centre)) return *point;
    if (!may_scroll) {
      return fail(error::Code::BadTarget, fmt::format("The element is outside the {}; scroll it into view first", area(batch)));
    }
    const auto cannot = [&] {
      return fail(error::Code::BadTarget,
                  fmt::format("The element is outside the {} and accessibility cannot scroll it into view; scroll it "
                              "into view first",
                              area(batch)));
    };
    auto names = element->actions();
    if (!names) {
      if (passed_on(names.error())) return fail(std::move(names.error()));
      return cannot();
    }
    if (std::ranges::find(*names, SCROLL_TO_VISIBLE) == names->end()) return cannot();
    if (auto r = check_stop(batch.stop_generation); !r) return fail(std::move(r.error()));
    if (auto performed = element->perform(SCROLL_TO_VISIBLE); !performed) {
      if (passed_on(performed.error())) return fail(std::move(performed.error()));
      return cannot();
    }
    batch.scrolled = spot.node;
    auto again = visible_centre(batch, *element);
    if (!again) return fail(std::move(again.error()));
    if (const auto* point = std::get_if<actions::Point>(&*again)) return *point;
    return fail(error::Code::BadTarget,
                fmt::format("Accessibility scrolled toward the element but it is not in the {} yet; take an "
                            "observation and retry",
                            area(batch)));
  }
  if (batch.scrolled) {
    return fail(error::Code::StaleTarget,
                fmt::format("The {} scrolled to reveal element {}, so points read before it are stale; take a new "
                            "observation and send this action in a new batch",
                            area(batch), *batch.scrolled));
  }
  if (within && (spot.x < 0 || spot.y < 0 || spot.x >= batch.frame.width || spot.y >= batch.frame.height)) {
    return fail(error::Code::BadTarget,
                fmt::format("Point [{}, {}] is outside the {}x{} {}", whole(spot.x), whole(spot.y),
                            batch.frame.width,
                            batch.frame.height,
                            batch.surface.is_screen()
                                ? "main display; a window on another display is reached through its application handle"
                                : "window"));
  }
  return actions::Point{spot.x, spot.y};
}

Result<void> bring_into_view(Batch& batch, std::uint64_t node, const ax::Live& element) {
  auto centre = visible_centre(batch, element);
  if (!centre) return fail(std::move(centre.error()));
  if (!std::holds_alternative<Clip>(*centre) || std::get<Clip>(*centre) == Clip::Unknown) return {};
  auto names = element.actions();
  if (!names) {
    if (passed_on(names.error())) return fail(std::move(names.error()));
    return {};
  }
  if (std::ranges::find(*names, SCROLL_TO_VISIBLE) == names->end()) return {};
  if (auto r = check_stop(batch.stop_generation); !r) return r;
  auto performed = element.perform(SCROLL_TO_VISIBLE);
  if (performed) {
    trace::line("reveal: scrolled element {} into view", node);
    batch.scrolled = node;
    return {};
  }
  if (passed_on(performed.error())) return performed;
  return {};
}

Result<void> uncovered(Batch& batch, actions::Point global) {
  if (batch.lent) return {};
  const auto to = delivery(batch);
  if (!to) return {};
  auto stack = windows::stack();
  if (!stack) return {};
  const windows::Stacked* first = nullptr;
  for (const auto& entry : *stack) {
    const auto& b = entry.bounds;
    if (entry.pid == to->pid && entry.layer == 0 && global.x >= b.x && global.y >= b.y && global.x < b.x + b.width &&
        global.y < b.y + b.height) {
      first = &entry;
      break;
    }
  }
  if (first == nullptr || first->number == to->window) return {};
  std::string titled;
  for (const auto& window : ax::app_windows(to->pid)) {
    if (window.number == first->number && !window.title.empty()) {
      titled = fmt::format(" \"{}\"", window.title);
      break;
    }
  }
  return fail(error::Code::BadTarget,
              fmt::format("occluded: [{}, {}] of window {} is under window {}{} of the same application, which takes a "
                          "pointer event at that point, so it could reach that window instead; nothing was sent. "
                          "Accessibility reaches a covered window: click an element that lists press, write a field "
                          "with setValue, or ask the person to bring window {} forward",
                          round_half_away(global.x - batch.frame.x), round_half_away(global.y - batch.frame.y),
                          to->window, first->number, titled, to->window));
}

}  // namespace macos::input
