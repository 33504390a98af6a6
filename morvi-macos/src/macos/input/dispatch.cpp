// One step to the module that delivers its kind.
#include "macos/input/dispatch.h"

#include <chrono>
#include <type_traits>
#include <variant>

#include <fmt/format.h>

#include "macos/input/key_steps.h"
#include "macos/input/keys.h"
#include "macos/input/pointer_steps.h"
#include "macos/input/paste_step.h"
#include "macos/input/runner.h"
#include "macos/input/type_step.h"

namespace macos::input {

Result<void> act(Batch& batch, const actions::Plan& step) {
  using P = actions::Plan;
  auto acted = std::visit(
      [&](const auto& s) -> Result<void> {
        using S = std::decay_t<decltype(s)>;
        if constexpr (std::is_same_v<S, P::Click>) return click_step(batch, s);
        else if constexpr (std::is_same_v<S, P::Move>) return move_step(batch, s);
        else if constexpr (std::is_same_v<S, P::MoveBy>) return move_by_step(batch, s);
        else if constexpr (std::is_same_v<S, P::MouseDown>) return mouse_down_step(batch, s);
        else if constexpr (std::is_same_v<S, P::MouseUp>) return mouse_up_step(batch, s);
        else if constexpr (std::is_same_v<S, P::Drag>) return drag_step(batch, s);
        else if constexpr (std::is_same_v<S, P::Scroll>) return scroll_step(batch, s);
        else if constexpr (std::is_same_v<S, P::Type>) return type_step(batch, s);
        else if constexpr (std::is_same_v<S, P::Paste>) return paste_step(batch, s);
        else if constexpr (std::is_same_v<S, P::Key>) return key_step(batch, s);
        else if constexpr (std::is_same_v<S, P::KeyDown>) return key_down_step(batch, s);
        else if constexpr (std::is_same_v<S, P::KeyUp>) return key_up_step(batch, s);
        else if constexpr (std::is_same_v<S, P::SetValue>) return set_value_step(batch, s);
        else if constexpr (std::is_same_v<S, P::SelectText>) return select_text_step(batch, s);
        else if constexpr (std::is_same_v<S, P::PerformAction>) return perform_action_step(batch, s);
        else return pause_for(batch, std::chrono::milliseconds(s.ms));
      },
      step.step);
  // A step that failed once a stop had come may have failed because of it (a read the stop cut
  // short, an element read half-way): the stop is what the batch reports, followed by what the
  // step said (it may name something left to the person, such as a menu still open).
  if (!acted && acted.error().code != error::Code::Stopped && acted.error().code != error::Code::Paused) {
    if (auto stopped = check_stop(batch.stop_generation); !stopped) {
      auto error = std::move(acted.error());
      error.code = error::Code::Stopped;
      error.context = fmt::format("{}; {}", stopped.error().context, error.context);
      return std::unexpected(std::move(error));
    }
  }
  return acted;
}

}  // namespace macos::input
