// The live accessibility elements of one observation, found by node id. The walker's ledger is the
// one implementation; the epochs keep the latest one per surface and hand it to whoever acts on it.
#pragma once

#include <any>
#include <cstddef>
#include <optional>

namespace model {

// A borrowed platform accessibility element: valid while the ledger that lent it is alive; a holder
// that keeps it longer retains it itself. With the platform layer's shared references it is the
// address of the ledger's own `platform::ax::Ref`, which a holder copies to retain.
using ElementRef = const void*;

class ElementLedger {
 public:
  virtual ~ElementLedger() = default;

  // The element recorded for `node_id`, or none when the ledger has no such id. A present entry is
  // never null.
  virtual std::optional<ElementRef> element(std::size_t node_id) const = 0;

  // The ledger as a run-time typed object, so that a holder can test for its concrete type:
  // implementations return `std::any(this)` as a pointer to their own const type, and a holder asks
  // `std::any_cast<const Concrete*>(&any)`, which another type never satisfies.
  virtual std::any as_any() const = 0;

 protected:
  ElementLedger() = default;
  ElementLedger(const ElementLedger&) = default;
  ElementLedger& operator=(const ElementLedger&) = default;
};

}  // namespace model
