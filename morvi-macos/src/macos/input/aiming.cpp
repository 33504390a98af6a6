#include "macos/input/aiming.h"

#include <utility>

namespace macos::input {

std::optional<actions::Handled> behind(Batch&) { return std::nullopt; }

bool aimed(Batch&, const actions::Plan&) { return false; }

bool covering(const actions::Handled&, actions::Point) { return false; }

Result<void> deliver_aimed(Batch&, const actions::Plan&, const actions::Handled&) {
  return fail(error::Code::Unsupported, "Screen-step aiming is not built yet");
}

std::optional<actions::Plan> localized(const Batch&, const actions::Plan& step, actions::Point) { return step; }

Result<void> check(Batch& batch) {
  if (auto shared = check_shared(batch.stop_generation); !shared) return shared;
  auto borrowed = batch.guard.borrow();
  if (!borrowed) return {};
  return (*borrowed)->person.check(false);
}

std::optional<Result<void>> aim(Batch&, const actions::Plan&) { return std::nullopt; }

}  // namespace macos::input
