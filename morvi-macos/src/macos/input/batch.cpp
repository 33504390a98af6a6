// The delivery state's reach into the modules that deliver steps, through replaceable seams.
#include <optional>
#include <utility>

#include <fmt/format.h>

#include "macos/input/aiming.h"
#include "macos/input/focus.h"
#include "macos/input/key_window.h"
#include "macos/input/lending.h"
#include "macos/input/runner.h"
#include "macos/input/dispatch.h"
#include "macos/input/pointer.h"
#include "macos/input/points.h"
#include "macos/input/preflight.h"

namespace macos::input {

Seams default_seams() {
  Seams s;
  s.act = [](Batch& batch, std::size_t, const actions::Plan& step) { return input::act(batch, step); };
  s.release = [](Batch& batch) { return input::release(batch); };
  s.focused_element = [](Batch& batch) { return input::focused_element(batch); };
  s.element = [](Batch& batch, std::uint64_t node) -> Result<std::optional<ax::Live>> {
    auto live = input::element(batch, node);
    if (!live) return fail(std::move(live.error()));
    return std::optional<ax::Live>(std::move(*live));
  };
  s.preflight = [](Batch& batch, const std::vector<actions::Plan>& steps) { return input::preflight(batch, steps); };
  s.aim = [](Batch& batch, std::size_t, const actions::Plan& step) { return input::aim(batch, step); };
  s.hand_back = [](Batch& batch, Result<void>& outcome) { return input::hand_back(batch, outcome); };
  s.restore_key = [](Batch& batch) { restore_key(batch); };
  return s;
}

Seams& seams() {
  static auto* s = new Seams(default_seams());
  return *s;
}

Batch::~Batch() {
  if (!key_window.restored) {
    key_window.restored = true;
    if (seams().restore_key) seams().restore_key(*this);
  }
}

Result<void> Batch::act(std::size_t index, const actions::Plan& step) { return seams().act(*this, index, step); }

std::optional<Released> Batch::release() { return seams().release(*this); }

Result<std::optional<ax::Live>> Batch::focused_element() { return seams().focused_element(*this); }

Result<std::optional<ax::Live>> Batch::element(std::uint64_t node) { return seams().element(*this, node); }

Result<void> Batch::preflight(const std::vector<actions::Plan>& steps) { return seams().preflight(*this, steps); }

std::optional<Result<void>> Batch::aim(std::size_t index, const actions::Plan& step) {
  return seams().aim(*this, index, step);
}

std::optional<Released> Batch::hand_back(Result<void>& outcome) { return seams().hand_back(*this, outcome); }

void Batch::restore_key() {
  key_window.restored = true;
  seams().restore_key(*this);
}

}  // namespace macos::input
