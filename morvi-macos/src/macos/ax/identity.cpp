// Stable node identity: an element that is still there keeps the id it had in its surface's
// previous observation; a new element gets an id no other node of the process ever had. The
// ledger stays bounded at 5000 entries, aged by generation stamps.
#include <algorithm>
#include <array>
#include <chrono>
#include <tuple>

#include "macos/ax/pass.h"
#include "macos/ax/rules.h"

namespace macos::ax {

namespace pax = platform::ax;

void Pass::carry(const model::Surface& surface, const Scope& scope) {
  carried.clear();
  previous_ids.clear();
  previous.reset();
  stamp = 1;
  walk.tree.diff.base.reset();

  auto ledger = epochs ? epochs->elements(surface) : nullptr;
  const Elements* concrete = ledger ? Elements::of(*ledger) : nullptr;
  if (!concrete) return;
  // Holds the ledger alive through the down-cast pointer.
  previous = std::shared_ptr<const Elements>(std::move(ledger), concrete);
  carried = previous->entries;
  stamp = previous->stamp + 1;
  walk.tree.diff.base = 0;  // the epochs put the previous epoch in

  if (scope.is_default() && carried.size() > AGED_LEDGER) {
    // Only entries the previous walk did not read age out, oldest first.
    std::vector<std::tuple<std::uint64_t, NodeId>> stale;
    for (const auto& [id, entry] : carried)
      if (entry.stamp != previous->stamp) stale.emplace_back(entry.stamp, id);
    std::ranges::sort(stale);
    for (const auto& [entry_stamp, id] : stale) {
      if (carried.size() <= AGED_LEDGER) break;
      carried.erase(id);
    }
  }

  // When two carried entries hold the same element, the lower id wins.
  for (const auto& [id, entry] : carried) {
    auto [it, inserted] = previous_ids.try_emplace(entry.element, id);
    if (!inserted && id < it->second) it->second = id;
  }
}

Result<std::optional<Identity>> Pass::identify(const Element& element) {
  Identity identity;
  if (const auto it = previous_ids.find(element); it != previous_ids.end()) identity.carried = it->second;
  identity.needs_slot = !(identity.carried && carried.contains(*identity.carried));

  if (!identity.carried && !ledger_full && carried.size() + fresh_ids >= LEDGER_LIMIT) {
    // Once per walk: free the slots of remembered elements that are gone.
    ledger_full = true;
    std::vector<NodeId> stale;
    for (const auto& [id, entry] : carried)
      if (!walk.entries.contains(id) && !revalidated.contains(id)) stale.push_back(id);
    std::ranges::sort(stale);
    auto invalid = check(stale);
    if (!invalid) return std::unexpected(std::move(invalid.error()));
    retire(std::move(*invalid));
  }

  if (identity.needs_slot && carried.size() + fresh_ids >= LEDGER_LIMIT) {
    walk.tree.truncate(model::TruncationReason::NodeLimit, "AX ledger exceeded 5000 nodes");
    return std::optional<Identity>();
  }
  return std::optional<Identity>(identity);
}

Result<NodeId> Pass::node_id(const Identity& identity) {
  if (identity.needs_slot) ++fresh_ids;
  // A carried id stays the element's even when its entry was retired meanwhile.
  if (identity.carried) return *identity.carried;
  return epochs->take_node_id();
}

Result<std::unordered_set<NodeId>> Pass::check(const std::vector<NodeId>& ids) {
  std::unordered_set<NodeId> invalid;
  if (!previous) return invalid;
  // An accessibility failure means the element is gone; anything else (permission, time) ends the check.
  const auto gone = [&](const error::Error& e, NodeId id) {
    if (e.code != error::Code::AccessibilityFailed) return false;
    invalid.insert(id);
    return true;
  };
  for (const NodeId id : ids) {
    if (!revalidated.insert(id).second) continue;
    const auto it = carried.find(id);
    if (it == carried.end()) continue;
    Entry& entry = it->second;

    auto slots = walk.attributes(entry.element, std::array<std::string_view, 2>{ROLE, PARENT});
    if (!slots) {
      if (gone(slots.error(), id)) continue;
      return std::unexpected(std::move(slots.error()));
    }
    auto& [role_slot, parent_slot] = *slots;
    if (!role_slot) {
      if (gone(role_slot.error(), id)) continue;
      return std::unexpected(std::move(role_slot.error()));
    }
    if (!parent_slot) {
      if (gone(parent_slot.error(), id)) continue;
      return std::unexpected(std::move(parent_slot.error()));
    }
    const bool has_role = *role_slot && pax::type_of(**role_slot) == pax::TypeId::String;
    if (!*parent_slot) {
      invalid.insert(id);
      continue;
    }
    auto parent = Element::checked(std::move(**parent_slot));
    if (!parent) {
      if (gone(parent.error(), id)) continue;
      return std::unexpected(std::move(parent.error()));
    }

    std::optional<NodeId> parent_id;
    if (const auto known = previous->elements.find(*parent); known != previous->elements.end())
      parent_id = known->second;

    bool valid = false;
    if (entry.node.parent_id) {
      valid = has_role && parent_id;
    } else {
      // A root hangs under the application (or, on the screen, anywhere).
      valid = has_role && (parent_id || !application || *parent == *application);
    }
    if (valid) {
      entry.node.parent_id = parent_id;
    } else {
      invalid.insert(id);
    }
  }
  return invalid;
}

void Pass::retire(std::unordered_set<NodeId> invalid) {
  for (int round = 0; round < CLIMB_LIMIT; ++round) {
    bool grew = false;
    for (const auto& [id, entry] : carried) {
      if (entry.node.parent_id && invalid.contains(*entry.node.parent_id) && invalid.insert(id).second) grew = true;
    }
    if (!grew) break;
  }
  for (const NodeId id : invalid) carried.erase(id);
}

Result<void> Pass::revalidate(const Scope& scope) {
  if (!previous) return {};
  walk.deadline = std::max(walk.deadline, platform::clock::now() + std::chrono::milliseconds(walk.budget_ms));

  const Scope::Query* query = scope.query();
  const std::string lowered = query ? lower_case(query->text) : std::string();
  std::vector<NodeId> candidates;
  for (const auto& [id, entry] : carried) {
    if (walk.entries.contains(id) || revalidated.contains(id)) continue;
    if (!screen && scope.is_default() && entry.stamp != previous->stamp) continue;
    if (!screen && query && !matches_text(entry.node, lowered)) continue;
    candidates.push_back(id);
  }
  std::ranges::sort(candidates);

  auto invalid = check(candidates);
  if (!invalid) {
    if (invalid.error().code != error::Code::Timeout) return std::unexpected(std::move(invalid.error()));
    // Unchecked entries may be gone: no diff against them, and the tree says why.
    walk.tree.diff.base.reset();
    walk.tree.complete = false;
    walk.tree.truncation = model::Truncation{model::TruncationReason::TimeLimit, "revalidation"};
    return {};
  }
  retire(std::move(*invalid));
  return {};
}

bool Pass::worth_keeping(NodeId id) const {
  NodeId current = id;
  for (int step = 0; step < CLIMB_LIMIT; ++step) {
    const auto it = carried.find(current);
    if (it == carried.end() || !it->second.node.parent_id) return true;
    const NodeId parent = *it->second.node.parent_id;
    if (unexpanded.contains(parent)) return false;
    if (walk.entries.contains(parent)) {
      // Under a node whose whole children list was read, only a child listed but not reached
      // before the walk ended is still there, and so is everything below that child.
      if (!complete_children.contains(parent)) return true;
      return listed.contains(it->second.element);
    }
    current = parent;
  }
  return true;
}

void Pass::keep() {
  if (screen && walk.tree.complete) return;
  std::vector<NodeId> kept;
  for (const auto& [id, entry] : carried)
    if (!walk.entries.contains(id) && worth_keeping(id)) kept.push_back(id);
  std::ranges::sort(kept);

  std::unordered_set<NodeId> bridged;
  for (const NodeId id : kept) {
    const Entry& entry = carried.at(id);
    walk.entries.insert_or_assign(id, entry);
    bridged.insert(id);
    if (entry.node.parent_id) bridged.insert(*entry.node.parent_id);
  }
  walk.tree.kept = std::move(kept);

  if (!previous) return;
  for (const auto& [element, id] : previous->elements) {
    if (!bridged.contains(id)) continue;
    const auto own = previous->entries.find(id);
    if (own != previous->entries.end() && own->second.element == element) continue;
    walk.elements.try_emplace(element, id);
  }
}

void Pass::add(model::Node node, const Element& element, Place place) {
  const NodeId id = node.id;
  walk.tree.nodes.push_back(node);
  walk.entries.insert_or_assign(id, Entry{std::move(node), element, stamp});
  node_ids.insert_or_assign(element, id);
  places.insert_or_assign(id, std::move(place));
}

std::shared_ptr<const Elements> Pass::ledger() {
  auto ledger = std::make_shared<Elements>();
  ledger->stamp = stamp;
  for (const auto& [element, id] : walk.elements)
    if (walk.entries.contains(id)) ledger->elements.insert_or_assign(element, id);
  for (const auto& [id, entry] : walk.entries) ledger->elements.insert_or_assign(entry.element, id);
  ledger->entries = std::move(walk.entries);
  walk.entries.clear();
  return ledger;
}

}  // namespace macos::ax
