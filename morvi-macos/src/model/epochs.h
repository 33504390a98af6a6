// The process-wide record of the latest observation of each surface: its epoch, the nodes of the
// last tree observed and its element ledger. New trees are diffed against it, and a batch proves
// with it that it was decided from the latest observation of its target.
#pragma once

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <vector>

#include "error.h"
#include "model/ledger.h"
#include "model/target.h"
#include "model/tree.h"

namespace model {

struct Latest {
  Surface surface;                   // as last published (a window with that observation's bounds)
  std::optional<std::vector<Node>> nodes;  // of the last tree published; absent until there was one
  std::uint64_t epoch = 0;
  std::shared_ptr<const ElementLedger> elements;  // null until a ledger was published
};

class Epochs {
 public:
  static constexpr std::size_t CAPACITY = 64;

  // `first_node_id` is where fresh node ids start (0 in the server).
  explicit Epochs(std::uint64_t first_node_id = 0) : next_node_id_(first_node_id) {}
  Epochs(const Epochs&) = delete;
  Epochs& operator=(const Epochs&) = delete;

  // Records an observation of `surface` and returns its epoch (one sequence for all surfaces, the
  // first 1). With a tree, fills its diff against the previous tree of the surface and keeps a copy
  // of its nodes; without one, the previous nodes carry over. Without a ledger, the previous ledger
  // carries over. Moves the surface to the most recent place; the 64th oldest is dropped.
  std::uint64_t publish(const Surface& surface, std::shared_ptr<const ElementLedger> ledger, Tree* tree);

  // stale_epoch unless `epoch` is the surface's latest.
  Result<void> check(const Surface& surface, std::uint64_t epoch) const;

  // Drops what is remembered of the surface.
  void forget(const Surface& surface);

  // The ledger of the surface's latest observation, or null.
  std::shared_ptr<const ElementLedger> elements(const Surface& surface) const;

  // A fresh node id, never handed out before in this process; internal "AX node identity exhausted"
  // once the ids have run out.
  Result<std::uint64_t> take_node_id();

  // The same surface: both the screen, or windows of the same process start, window number and
  // exact size (a move keeps the surface, a resize makes a new one).
  static bool same_surface(const Surface& a, const Surface& b);

  // The surfaces remembered, least recently published first (for inspection).
  std::vector<Surface> surfaces() const;

 private:
  std::atomic<std::uint64_t> epoch_counter_{0};
  std::atomic<std::uint64_t> next_node_id_{0};
  mutable std::mutex mutex_;
  std::vector<Latest> latest_;  // least recently published at the front
};

// The three id lists of `tree` against `previous` (in tree order, previous order, tree order).
void fill_diff(Diff& diff, const std::vector<Node>& previous, const std::vector<Node>& nodes);

}  // namespace model
