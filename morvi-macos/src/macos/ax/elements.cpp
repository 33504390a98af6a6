#include "macos/ax/elements.h"

namespace macos::ax {

std::optional<model::ElementRef> Elements::element(std::size_t node_id) const {
  const auto it = entries.find(node_id);
  if (it == entries.end()) return std::nullopt;
  return static_cast<model::ElementRef>(&it->second.element.ref());
}

const Elements* Elements::of(const model::ElementLedger& ledger) {
  const std::any any = ledger.as_any();
  const auto* concrete = std::any_cast<const Elements*>(&any);
  return concrete ? *concrete : nullptr;
}

}  // namespace macos::ax
