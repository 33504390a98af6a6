#include "model/epochs.h"

#include <algorithm>
#include <limits>
#include <unordered_map>

#include <fmt/format.h>

namespace model {

bool Epochs::same_surface(const Surface& a, const Surface& b) {
  const Target* x = a.target();
  const Target* y = b.target();
  if (!x || !y) return !x && !y;
  // The position is left out on purpose: a moved window keeps its history.
  return x->pid == y->pid && x->process_started_at_ms == y->process_started_at_ms && x->window_id == y->window_id &&
         x->bounds.width == y->bounds.width && x->bounds.height == y->bounds.height;
}

void fill_diff(Diff& diff, const std::vector<Node>& previous, const std::vector<Node>& nodes) {
  std::unordered_map<std::uint64_t, const Node*> before;
  before.reserve(previous.size());
  for (const auto& n : previous) before.emplace(n.id, &n);
  std::unordered_map<std::uint64_t, const Node*> now;
  now.reserve(nodes.size());
  for (const auto& n : nodes) now.emplace(n.id, &n);

  diff.added.clear();
  diff.removed.clear();
  diff.changed.clear();
  for (const auto& n : nodes) {
    const auto it = before.find(n.id);
    if (it == before.end()) {
      diff.added.push_back(n.id);
    } else if (!(*it->second == n)) {
      diff.changed.push_back(n.id);
    }
  }
  for (const auto& n : previous)
    if (!now.contains(n.id)) diff.removed.push_back(n.id);
}

std::uint64_t Epochs::publish(const Surface& surface, std::shared_ptr<const ElementLedger> ledger, Tree* tree) {
  const std::uint64_t epoch = epoch_counter_.fetch_add(1, std::memory_order_seq_cst) + 1;

  std::lock_guard lock(mutex_);
  std::optional<Latest> previous;
  const auto it = std::find_if(latest_.begin(), latest_.end(),
                               [&](const Latest& l) { return same_surface(l.surface, surface); });
  if (it != latest_.end()) {
    previous = std::move(*it);
    latest_.erase(it);
  }

  Latest next;
  next.surface = surface;
  next.epoch = epoch;
  if (tree) {
    const bool comparable = previous && previous->nodes && tree->diff.base.has_value();
    if (comparable) {
      tree->diff.base = previous->epoch;
      fill_diff(tree->diff, *previous->nodes, tree->nodes);
    } else {
      tree->diff.base.reset();
      tree->diff.added.clear();
      tree->diff.added.reserve(tree->nodes.size());
      for (const auto& n : tree->nodes) tree->diff.added.push_back(n.id);
    }
    next.nodes = tree->nodes;
  } else if (previous) {
    next.nodes = std::move(previous->nodes);
  }

  if (latest_.size() >= CAPACITY) latest_.erase(latest_.begin());

  if (ledger) {
    next.elements = std::move(ledger);
  } else if (previous) {
    next.elements = std::move(previous->elements);
  }
  previous.reset();
  latest_.push_back(std::move(next));
  return epoch;
}

Result<void> Epochs::check(const Surface& surface, std::uint64_t epoch) const {
  std::lock_guard lock(mutex_);
  const auto it = std::find_if(latest_.begin(), latest_.end(),
                               [&](const Latest& l) { return same_surface(l.surface, surface); });
  if (it == latest_.end())
    return fail(error::Code::StaleEpoch, "Target has no observation in this helper process; observe it first");
  if (it->epoch != epoch)
    return fail(error::Code::StaleEpoch,
                fmt::format("Batch was decided from epoch {}; the target's latest observation is epoch {}", epoch,
                            it->epoch));
  return {};
}

void Epochs::forget(const Surface& surface) {
  std::lock_guard lock(mutex_);
  std::erase_if(latest_, [&](const Latest& l) { return same_surface(l.surface, surface); });
}

std::shared_ptr<const ElementLedger> Epochs::elements(const Surface& surface) const {
  std::lock_guard lock(mutex_);
  const auto it = std::find_if(latest_.begin(), latest_.end(),
                               [&](const Latest& l) { return same_surface(l.surface, surface); });
  if (it == latest_.end()) return nullptr;
  return it->elements;
}

Result<std::uint64_t> Epochs::take_node_id() {
  std::uint64_t v = next_node_id_.load();
  do {
    if (v == std::numeric_limits<std::uint64_t>::max())
      return fail(error::Code::Internal, "AX node identity exhausted");
  } while (!next_node_id_.compare_exchange_weak(v, v + 1));
  return v;
}

std::vector<Surface> Epochs::surfaces() const {
  std::lock_guard lock(mutex_);
  std::vector<Surface> out;
  out.reserve(latest_.size());
  for (const auto& l : latest_) out.push_back(l.surface);
  return out;
}

}  // namespace model
