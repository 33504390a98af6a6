// The accessibility tree walker: the roots of one surface, walked breadth first within every
// bound (deadline, 5000 nodes, depth 64, 768 KiB of node JSON, 500 nodes in the default scope, the
// screen's per-root caps), into a tree in depth-first order and the walk's element ledger. Each
// bound that cuts the tree short says so in the tree.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <vector>

#include "error.h"
#include "macos/ax/pass.h"
#include "model/epochs.h"
#include "model/target.h"
#include "model/tree.h"
#include "platform/clock.h"

namespace macos::ax {

// One observation's accessibility half: the surface walked (for a window, the window actually
// found), its tree and its ledger.
struct Observed {
  model::Surface surface;
  model::Tree tree;
  std::shared_ptr<const Elements> elements;
};

// What a walk starts from.
struct Walking {
  model::Surface surface;  // finds the previous ledger; returned with the result
  Scope scope;
  std::vector<Root> roots;             // in walking order
  model::Bounds rect;                  // node bounds are relative to its origin
  std::optional<Element> application;  // absent for the screen
  bool screen = false;
  bool pre_capped = false;  // the caller already left roots out
  std::shared_ptr<model::Epochs> epochs;
  platform::clock::Instant deadline;
  std::uint64_t budget_ms = 0;
};

Result<Observed> walk_roots(Walking input);

}  // namespace macos::ax
