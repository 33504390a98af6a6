// The focused element of a batch's surface.
#include "macos/input/focus.h"

namespace macos::input {

Result<std::optional<ax::Live>> focused_element(const Batch& batch) {
  const auto* target = batch.surface.target();
  auto root = target ? ax::Live::application(target->pid) : ax::Live::system_wide();
  if (!root) return std::unexpected(std::move(root.error()));
  auto focused = root->element("AXFocusedUIElement");
  if (!focused || !*focused || !target) return focused;
  // Keys posted to a window batch reach only its window, so a field elsewhere is not the target's.
  auto window = (*focused)->element("AXWindow");
  if (!window || !*window || (*window)->window_id() != target->window_id) return std::optional<ax::Live>();
  return focused;
}

}  // namespace macos::input
