// Preflight refusals over the steps of a window batch: nothing is sent when one step cannot reach a
// background window without taking the person's pointer or keyboard, or would open a menu.
#include "macos/input/preflight.h"

#include <cstdint>
#include <string>
#include <utility>
#include <variant>

#include <fmt/format.h>

#include "actions/keys.h"
#include "macos/skylight.h"
#include "macos/toolkit.h"

namespace macos::input {
namespace {

using actions::Plan;

constexpr std::uint64_t PREFLIGHT_CONTROL = 0x40000;

constexpr std::string_view CONTEXT_MENU_REFUSAL =
    "A right-button click, press, or drag, or one with Control held, on an application handle is refused: the "
    "handle sends it to a window it never brings to the front, and the application may answer it with a context "
    "menu that takes the person's keyboard until it closes; reach the same command through its keyboard shortcut "
    "or a control in the window, or ask the person to open the context menu";
constexpr std::string_view MENU_REFUSAL =
    "Opening a menu of an application that is not frontmost starts a menu session that takes the person's keyboard "
    "until it closes; reach the same result inside the window instead, through the command's keyboard shortcut or "
    "a control in the window, or ask the person to open the menu";
constexpr std::string_view POPUP_REFUSAL =
    "Clicking or pressing a pop-up button opens its menu, and a menu left open in an application that is not "
    "frontmost takes the person's keyboard until it closes; pick the option with setValue(index, option), which "
    "opens the menu, presses that option, and lets the menu close in one action";
constexpr std::string_view RAISE_REFUSAL =
    "Raising a window reorders the person's screen, and an application handle never raises or activates anything; "
    "act on the window where it is, since the handle reaches it while other windows cover it";
constexpr std::string_view MOVE_BY_REFUSAL =
    "`moveBy` moves the global pointer, which an application handle never touches; use move(point) on the handle "
    "with the absolute window point";
constexpr std::string_view POSITION_REFUSAL =
    "A button press on an application handle needs a position in its window first; move(point) before mouseDown in "
    "the same batch (a click or scroll on an index may run through accessibility and leave no position)";

std::string toolkit_refusal(std::string_view toolkit) {
  return fmt::format(
      "The application is built on {}, which reads the global pointer and keyboard instead of the events addressed "
      "to its window, so it cannot be driven without taking the person's pointer and keyboard; tell the person",
      toolkit);
}

std::string framework_refusal(std::string_view name) {
  return fmt::format(
      "This macOS lacks {}, which input addressed to a window needs, so an application handle cannot send input on "
      "this Mac; tell the person that macOS needs an update for background computer use",
      name);
}

std::unexpected<error::Error> refused_at(std::size_t index, std::string_view text) {
  error::Error e(error::Code::UnsupportedInBackground, std::string(text));
  e.index = index;
  return std::unexpected(std::move(e));
}

bool reads_global_input(const Plan& step) {
  if (const auto* set = std::get_if<Plan::SetValue>(&step.step)) return set->submit;
  return step.is_real_input();
}

std::uint64_t chord_flags(const std::vector<actions::Key>& keys) {
  std::uint64_t flags = 0;
  for (const auto& k : keys) flags |= k.modifier_flag;
  return flags;
}

bool context_press(actions::Button button, std::uint64_t modifiers) {
  return button == actions::Button::Right || (modifiers & PREFLIGHT_CONTROL) != 0;
}

// A click or scroll: a bare point starts the known positions over; one on an element only adds to
// positions already known, since accessibility may take it without any pointer event.
void note_position(std::vector<actions::Spot>& positions, const actions::Spot& at) {
  if (!at.node) {
    positions = {at};
  } else if (!positions.empty()) {
    positions.push_back(at);
  }
}

// What is asked of accessibility per distinct position, once per preflight.
struct MenuAnswers {
  std::vector<std::pair<actions::Spot, std::optional<std::string_view>>> known;

  Result<std::optional<std::string_view>> at(Batch& batch, const actions::Spot& spot) {
    for (const auto& [where, answer] : known)
      if (where == spot) return answer;
    auto answer = menu_refusal_at(batch, spot);
    if (!answer) return answer;
    known.emplace_back(spot, *answer);
    return answer;
  }
};

}  // namespace

Result<std::optional<std::string_view>> menu_refusal(const ax::Live& element) {
  auto role = element.string("AXRole");
  if (!role) return std::unexpected(std::move(role.error()));
  if (!*role) return std::nullopt;
  if (**role == "AXPopUpButton") return POPUP_REFUSAL;
  if (**role == "AXMenuBarItem" || **role == "AXMenuBar" || **role == "AXMenuButton") return MENU_REFUSAL;
  return std::nullopt;
}

Result<std::optional<std::string_view>> menu_refusal_at(Batch& batch, const actions::Spot& spot) {
  if (spot.node) {
    auto element = batch.element(*spot.node);
    if (!element) return std::unexpected(std::move(element.error()));
    if (!*element) return std::nullopt;
    return menu_refusal(**element);
  }
  const auto* target = batch.surface.target();
  if (target == nullptr) return std::nullopt;
  auto app = ax::Live::application(target->pid);
  if (!app) return std::unexpected(std::move(app.error()));
  auto hit = app->element_at(spot.x + batch.frame.x, spot.y + batch.frame.y);
  if (!hit) return std::nullopt;
  // A click on a pop-up's label or image lands on a child of the button: look two levels up.
  std::optional<ax::Live> current = std::move(hit);
  for (int depth = 0; depth < 3; ++depth) {
    auto answer = menu_refusal(*current);
    if (!answer || *answer) return answer;
    if (depth == 2) break;
    auto parent = current->element("AXParent");
    if (!parent) return std::unexpected(std::move(parent.error()));
    if (!*parent) return std::nullopt;
    current = std::move(*parent);
  }
  return std::nullopt;
}

Result<void> preflight(Batch& batch, const std::vector<Plan>& steps) {
  const auto* target = batch.surface.target();
  if (!batch.guard.has() || target == nullptr) return {};

  if (auto name = skylight::missing()) return refused_at(0, framework_refusal(*name));
  const auto toolkit = toolkit::pointer_reading(target->pid, target->process_started_at_ms);

  std::uint64_t held = 0;
  std::vector<actions::Spot> positions;
  MenuAnswers answers;
  // One step's checks; `held` and `positions` carry what the steps before it left.
  const auto check_step = [&](std::size_t i, const Plan& step) -> Result<void> {
    if (toolkit && reads_global_input(step)) return refused_at(i, toolkit_refusal(*toolkit));

    auto check_spot = [&](const actions::Spot& at) -> Result<void> {
      auto answer = menu_refusal_at(batch, at);
      if (!answer) return std::unexpected(std::move(answer.error()));
      if (*answer) return refused_at(i, **answer);
      return {};
    };

    if (const auto* click = std::get_if<Plan::Click>(&step.step)) {
      if (context_press(click->button, click->modifiers | held)) return refused_at(i, CONTEXT_MENU_REFUSAL);
      if (auto ok = check_spot(click->at); !ok) return ok;
      note_position(positions, click->at);
    } else if (const auto* move = std::get_if<Plan::Move>(&step.step)) {
      positions = {move->at};
    } else if (std::holds_alternative<Plan::MoveBy>(step.step)) {
      return refused_at(i, MOVE_BY_REFUSAL);
    } else if (step.kind() == Plan::Kind::MouseDown || step.kind() == Plan::Kind::MouseUp) {
      const auto button = step.kind() == Plan::Kind::MouseDown ? std::get<Plan::MouseDown>(step.step).button
                                                               : std::get<Plan::MouseUp>(step.step).button;
      if (context_press(button, held)) return refused_at(i, CONTEXT_MENU_REFUSAL);
      if (positions.empty()) return refused_at(i, POSITION_REFUSAL);
      for (const auto& at : positions) {
        auto answer = answers.at(batch, at);
        if (!answer) return std::unexpected(std::move(answer.error()));
        if (*answer) return refused_at(i, **answer);
      }
    } else if (const auto* drag = std::get_if<Plan::Drag>(&step.step)) {
      if (context_press(drag->button, held)) return refused_at(i, CONTEXT_MENU_REFUSAL);
      if (auto ok = check_spot(drag->from); !ok) return ok;
      positions = {drag->to};
    } else if (const auto* scroll = std::get_if<Plan::Scroll>(&step.step)) {
      note_position(positions, scroll->at);
    } else if (const auto* down = std::get_if<Plan::KeyDown>(&step.step)) {
      held |= chord_flags(down->keys);
    } else if (const auto* up = std::get_if<Plan::KeyUp>(&step.step)) {
      held &= ~chord_flags(up->keys);
    } else if (const auto* perform = std::get_if<Plan::PerformAction>(&step.step)) {
      if (perform->action == "AXRaise") return refused_at(i, RAISE_REFUSAL);
      auto element = batch.element(perform->node);
      if (!element) return std::unexpected(std::move(element.error()));
      if (!*element) return {};
      auto answer = menu_refusal(**element);
      if (!answer) return std::unexpected(std::move(answer.error()));
      if (*answer && perform->action != "AXCancel") return refused_at(i, **answer);
      if (!*answer && perform->action == "AXShowMenu") return refused_at(i, MENU_REFUSAL);
    }
    return {};
  };
  for (std::size_t i = 0; i < steps.size(); ++i) {
    if (auto checked = check_step(i, steps[i]); !checked) {
      // A read's error (a node gone, a read a stop cut) names the step it was made for, as a refusal does.
      if (!checked.error().index) checked.error().index = i;
      return checked;
    }
  }
  return {};
}

}  // namespace macos::input
