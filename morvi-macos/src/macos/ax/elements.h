// The element ledger of one walk: node id to entry (node, element, generation stamp) and element to
// node id. Shared and read-only once built; the epochs keep the latest one per surface, and the next
// walk of that surface carries its ids over through it.
#pragma once

#include <any>
#include <cstdint>
#include <memory>
#include <optional>
#include <unordered_map>

#include "macos/ax/ax.h"
#include "model/ledger.h"
#include "model/tree.h"

namespace macos::ax {

struct Entry {
  model::Node node;
  Element element;          // retained for as long as the entry lives
  std::uint64_t stamp = 0;  // the generation of the walk that last read this node
};

class Elements final : public model::ElementLedger {
 public:
  std::unordered_map<NodeId, Entry> entries;
  // Every entry's element to its id, and in-between elements to the node they belong to.
  ElementMap<NodeId> elements;
  std::uint64_t stamp = 0;  // 1 for a surface's first walk, else the previous ledger's + 1

  // The borrowed element is the address of the entry's platform reference, so that a holder can
  // retain it (Live::from_ledger) while the ledger lives.
  std::optional<model::ElementRef> element(std::size_t node_id) const override;
  std::any as_any() const override { return static_cast<const Elements*>(this); }

  // The ledger as an Elements, or null for a ledger of another kind.
  static const Elements* of(const model::ElementLedger& ledger);
};

// The platform reference behind a borrowed element handed out by Elements::element.
inline const Ref& borrowed(model::ElementRef element) { return *static_cast<const Ref*>(element); }

}  // namespace macos::ax
