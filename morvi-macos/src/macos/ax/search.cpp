// Web content can hold far more nodes than a walk can afford: with a query, web areas are asked
// for their matching elements instead of being walked, and each match joins the tree with the
// chain of ancestors that connects it to a node already walked.
#include "macos/ax/search.h"

#include <algorithm>
#include <array>
#include <limits>
#include <unordered_set>

#include "macos/ax/rules.h"

namespace macos::ax {

namespace pax = platform::ax;

namespace {

constexpr std::string_view SEARCH = "AXUIElementsForSearchPredicate";
constexpr std::int64_t RESULTS_LIMIT = 5000;
constexpr std::size_t CHAIN_LIMIT = 65;
constexpr std::size_t CONTEXT_LIMIT = 40;  // surely-listed nodes a context subtree may hold
constexpr std::size_t SIZE_CAP = 41;

Ref predicate(const std::string& text) {
  return pax::dictionary({
      {"AXSearchText", pax::string(text)},
      {"AXDirection", pax::string("AXDirectionNext")},
      {"AXResultsLimit", pax::number(RESULTS_LIMIT)},
      {"AXSearchKey", pax::string("AXAnyTypeSearchKey")},
      {"AXImmediateDescendantsOnly", pax::boolean(false)},
  });
}

const model::Node* node_of(const Pass& pass, NodeId id) {
  const auto it = pass.walk.entries.find(id);
  return it == pass.walk.entries.end() ? nullptr : &it->second.node;
}

// The matches of one web area; absent when the area cannot be searched.
Result<std::optional<std::vector<Element>>> matches(Pass& pass, const Element& area, const Ref& parameter) {
  using Out = std::optional<std::vector<Element>>;
  if (auto r = pass.walk.before_message(area); !r) return std::unexpected(std::move(r.error()));
  Ref found;
  const Status status = pax::copy_parameterized_attribute_value(area.ref(), SEARCH, parameter, found);
  if (auto r = pass.walk.remaining(); !r) return std::unexpected(std::move(r.error()));
  if (status == pax::API_DISABLED)
    return fail(error::Code::PermissionDenied, "Accessibility permission is not granted");
  if (status != pax::SUCCESS) return Out();
  const auto type = pax::type_of(found);
  if (type == pax::TypeId::None || type == pax::TypeId::Null) return Out();
  auto answer = decoded(std::move(found), SEARCH);
  if (!answer) return Out();
  auto list = listed(*answer, SEARCH);
  if (!list) {
    if (list.error().code == error::Code::AccessibilityFailed) return Out();
    return std::unexpected(std::move(list.error()));
  }
  return list;
}

enum class Attach : std::uint8_t { Attached, GaveUp, Stop };

// Joins the match to the tree through its ancestors; `id` is its node when attached.
Result<Attach> attach(Pass& pass, const Element& match, NodeId& id) {
  if (const auto it = pass.node_ids.find(match); it != pass.node_ids.end()) {
    id = it->second;
    return Attach::Attached;
  }
  std::vector<Element> chain;
  Element current = match;
  NodeId top = 0;
  while (true) {
    if (chain.size() >= CHAIN_LIMIT || pass.visited.contains(current)) return Attach::GaveUp;
    auto slots = pass.walk.attributes(current, std::array<std::string_view, 1>{PARENT});
    if (!slots) {
      if (slots.error().code == error::Code::AccessibilityFailed) return Attach::GaveUp;
      return std::unexpected(std::move(slots.error()));
    }
    auto& up = (*slots)[0];
    if (!up) {
      if (up.error().code == error::Code::AccessibilityFailed) return Attach::GaveUp;
      return std::unexpected(std::move(up.error()));
    }
    if (!*up) return Attach::GaveUp;
    auto parent = Element::checked(std::move(**up));
    if (!parent) return Attach::GaveUp;
    chain.push_back(std::move(current));
    if (const auto it = pass.node_ids.find(*parent); it != pass.node_ids.end()) {
      top = it->second;
      break;
    }
    current = std::move(*parent);
  }
  for (auto it = chain.rbegin(); it != chain.rend(); ++it) {
    auto attached = pass.below(*it, top);
    if (!attached) return std::unexpected(std::move(attached.error()));
    if (attached->kind == Visit::Kind::Stop) return Attach::Stop;
    if (attached->kind == Visit::Kind::Skip) return Attach::GaveUp;
    top = attached->id;
  }
  id = top;
  return Attach::Attached;
}

}  // namespace

Result<std::optional<std::size_t>> Pass::size(NodeId id) {
  using Out = std::optional<std::size_t>;
  struct Work {
    std::optional<Element> element;
    NodeId id = 0;
  };
  std::vector<Work> stack{Work{std::nullopt, id}};
  std::unordered_set<NodeId> seen;
  std::size_t count = 0;
  while (!stack.empty()) {
    Work item = std::move(stack.back());
    stack.pop_back();
    NodeId current = item.id;
    if (item.element) {
      auto attached = below(*item.element, item.id);
      if (!attached) return std::unexpected(std::move(attached.error()));
      if (attached->kind == Visit::Kind::Stop) return Out();
      if (attached->kind == Visit::Kind::Skip) continue;
      const model::Node* node = node_of(*this, attached->id);
      if (!node || node->parent_id != item.id) continue;  // attached elsewhere
      current = attached->id;
    }
    if (!seen.insert(current).second) continue;
    if (const auto memo = sizes.find(current); memo != sizes.end() && memo->second >= SIZE_CAP) {
      count = SIZE_CAP;
      break;
    }
    if (const model::Node* node = node_of(*this, current); node && surely_listed(*node)) ++count;
    if (count >= SIZE_CAP) {
      count = SIZE_CAP;
      break;
    }
    if (const auto kids = children.find(current); kids != children.end())
      for (auto it = kids->second.rbegin(); it != kids->second.rend(); ++it) stack.push_back(Work{*it, current});
  }
  sizes.insert_or_assign(id, count);
  return Out(count);
}

Result<bool> search(Pass& pass, const std::vector<NodeId>& areas, const Scope::Query& query,
                    std::deque<Queued>& queue) {
  const Ref parameter = predicate(query.text);
  const std::string lowered = lower_case(query.text);
  std::vector<NodeId> unsearchable;
  for (const NodeId area : areas) {
    const auto entry = pass.walk.entries.find(area);
    if (entry == pass.walk.entries.end()) continue;
    const Element element = entry->second.element;
    auto found = matches(pass, element, parameter);
    if (!found) return std::unexpected(std::move(found.error()));
    if (!*found) {
      unsearchable.push_back(area);
      continue;
    }
    if ((*found)->size() >= static_cast<std::size_t>(RESULTS_LIMIT))
      pass.walk.tree.truncate(model::TruncationReason::NodeLimit, "AX search returned 5000 matches");
    for (const auto& match : **found) {
      NodeId id = 0;
      auto attached = attach(pass, match, id);
      if (!attached) return std::unexpected(std::move(attached.error()));
      if (*attached == Attach::Stop) return false;
      if (*attached == Attach::GaveUp) continue;

      const model::Node* node = node_of(pass, id);
      if (!node || query.context == 0 || !matches_text(*node, lowered)) continue;
      std::optional<NodeId> cur = id;
      std::uint64_t levels = 0;
      while (cur) {
        auto counted = pass.size(*cur);
        if (!counted) return std::unexpected(std::move(counted.error()));
        if (!*counted) return false;
        if (**counted > CONTEXT_LIMIT) break;
        const model::Node* at = node_of(pass, *cur);
        if (!at) break;
        if (*cur != id && surely_listed(*at) && ++levels >= query.context) break;
        cur = at->parent_id;
      }
    }
  }
  for (const NodeId area : unsearchable) pass.enqueue(queue, area);
  return true;
}

void order_for_query(Pass& pass) {
  constexpr std::size_t NONE = std::numeric_limits<std::size_t>::max();
  std::unordered_map<NodeId, std::size_t> position;
  for (const auto& [parent, kids] : pass.children) {
    for (std::size_t i = 0; i < kids.size(); ++i) {
      const auto it = pass.node_ids.find(kids[i]);
      if (it == pass.node_ids.end()) continue;
      const model::Node* node = node_of(pass, it->second);
      if (node && node->parent_id == parent) position[it->second] = i;
    }
  }
  auto& nodes = pass.walk.tree.nodes;
  std::ranges::stable_sort(nodes, {}, [&](const model::Node& n) {
    const auto it = position.find(n.id);
    return it == position.end() ? NONE : it->second;
  });
}

}  // namespace macos::ax
