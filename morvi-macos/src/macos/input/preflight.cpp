// Preflight refusals over the steps of a window batch.
#include "macos/input/preflight.h"

namespace macos::input {

Result<void> preflight(Batch&, const std::vector<actions::Plan>&) { return {}; }

Result<std::optional<std::string_view>> menu_refusal(const ax::Live&) { return std::nullopt; }

Result<std::optional<std::string_view>> menu_refusal_at(Batch&, const actions::Spot&) { return std::nullopt; }

}  // namespace macos::input
