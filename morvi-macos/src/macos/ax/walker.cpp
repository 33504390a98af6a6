// The breadth-first walk of a surface's roots, its gates at each element, and the assembly of the
// tree (depth-first order, final size budget) and of the new ledger.
#include "macos/ax/walker.h"

#include <algorithm>
#include <array>
#include <chrono>
#include <deque>
#include <unordered_map>

#include <fmt/format.h>

#include "macos/ax/search.h"
#include "macos/ax/shared.h"

namespace macos::ax {

namespace pax = platform::ax;

namespace {

constexpr std::size_t DEFAULT_NODES = 500;
constexpr std::size_t NODE_LIMIT = 5000;
constexpr std::size_t MAX_DEPTH = 64;
constexpr std::size_t ROOT_NODES = 60;
constexpr std::size_t ROOT_CHILDREN = 20;
constexpr std::size_t SCREEN_DEPTH = 3;

constexpr std::string_view DEPTH_TEXT = "AX tree exceeded depth 64";
constexpr std::string_view NODES_TEXT = "AX tree exceeded 5000 nodes";

// Pre-order over the parent links, keeping list order among siblings; nodes whose parent is not
// in the list follow at the end.
std::vector<model::Node> depth_first(std::vector<model::Node> nodes) {
  // Children by parent as one sorted list of (parent's index, own index): siblings keep list order.
  std::unordered_map<NodeId, std::size_t> index;
  index.reserve(nodes.size());
  for (std::size_t i = 0; i < nodes.size(); ++i) index.try_emplace(nodes[i].id, i);
  constexpr std::size_t TOP = static_cast<std::size_t>(-1);
  std::vector<std::pair<std::size_t, std::size_t>> links;
  links.reserve(nodes.size());
  for (std::size_t i = 0; i < nodes.size(); ++i) {
    std::size_t parent = TOP;
    if (nodes[i].parent_id) {
      // A parent id held by several nodes (never in a sound walk) lists its children under the first.
      const auto it = index.find(*nodes[i].parent_id);
      if (it == index.end()) continue;  // parent not in the list: comes at the end
      parent = it->second;
    }
    links.emplace_back(parent, i);
  }
  std::ranges::sort(links);
  // links[first[p]] .. links[first[p + 1]] are the children of node p; the roots come last.
  const auto roots_at = static_cast<std::size_t>(
      std::ranges::find_if(links, [](const auto& l) { return l.first == TOP; }) - links.begin());
  std::vector<std::size_t> first(nodes.size() + 1, roots_at);
  for (std::size_t k = roots_at; k-- > 0;) first[links[k].first] = k;
  for (std::size_t p = nodes.size(); p-- > 0;) first[p] = std::min(first[p], first[p + 1]);

  std::vector<std::size_t> order;  // order[j]: the index of the node that goes to place j
  order.reserve(nodes.size());
  std::vector<bool> emitted(nodes.size(), false);
  std::vector<std::size_t> stack;
  for (auto k = links.size(); k-- > roots_at;) stack.push_back(links[k].second);
  while (!stack.empty()) {
    const std::size_t i = stack.back();
    stack.pop_back();
    if (emitted[i]) continue;
    emitted[i] = true;
    order.push_back(i);
    for (std::size_t k = first[i + 1]; k-- > first[i];) stack.push_back(links[k].second);
  }
  for (std::size_t i = 0; i < nodes.size(); ++i)
    if (!emitted[i]) order.push_back(i);

  // Applied in place, one cycle at a time, so that no second list of nodes is allocated.
  std::vector<bool> placed(nodes.size(), false);
  for (std::size_t start = 0; start < nodes.size(); ++start) {
    if (placed[start] || order[start] == start) continue;
    model::Node held = std::move(nodes[start]);
    std::size_t j = start;
    while (true) {
      placed[j] = true;
      const std::size_t from = order[j];
      if (from == start) {
        nodes[j] = std::move(held);
        break;
      }
      nodes[j] = std::move(nodes[from]);
      j = from;
    }
  }
  return nodes;
}

}  // namespace

Result<Visit> Pass::visit(const Element& element, std::optional<NodeId> parent, const Place& place,
                          std::size_t queued) {
  if (auto r = walk.remaining(); !r) return std::unexpected(std::move(r.error()));
  if (default_scope && walk.tree.nodes.size() >= DEFAULT_NODES) {
    walk.tree.capped = true;
    return Visit::stop();
  }
  const bool limited = screen && place.root < roots.size() && roots[place.root].limited;
  if (limited && counts[place.root] >= ROOT_NODES) {
    walk.tree.capped = true;
    return Visit::skip();
  }
  if (!visited.insert(element).second) return Visit::skip();
  ++counts[place.root];

  auto identity = identify(element);
  if (!identity) return std::unexpected(std::move(identity.error()));
  if (!*identity) return Visit::skip();

  Gate gate;
  gate.identity = **identity;
  gate.mode = place.clip ? (default_scope ? Mode::Clipped : Mode::All) : (default_scope ? Mode::Visible : Mode::All);
  std::size_t room = 0;
  if (place.depth < MAX_DEPTH) {
    const std::size_t used = queued + walk.tree.nodes.size() + 1;
    room = NODE_LIMIT > used ? NODE_LIMIT - used : 0;
  }
  gate.limited_listing = limited && room >= ROOT_CHILDREN;
  gate.child_limit = gate.limited_listing ? ROOT_CHILDREN : room;
  gate.no_expansion = screen && place.depth >= SCREEN_DEPTH;

  Children got;
  auto read_node = read(element, parent, place, gate, got);
  if (!read_node || read_node->kind != Visit::Kind::Node) return read_node;
  const NodeId id = read_node->id;

  if (gate.no_expansion) {
    walk.tree.capped = true;
    return Visit::node(id);
  }
  // Only keeping carried entries reads what is unexpanded, complete or listed; carried entries are
  // never added during a walk, so a walk that carried none over records none of it.
  const bool for_keeping = !carried.empty();
  if (!got.expand) {
    if (screen) walk.tree.capped = true;
    if (for_keeping) unexpanded.insert(id);
    return Visit::node(id);
  }
  if (got.error) {
    if (got.error->code != error::Code::AccessibilityFailed) return std::unexpected(std::move(*got.error));
    walk.tree.truncate(model::TruncationReason::AccessibilityError, got.error->context);
    return Visit::node(id);
  }
  Listing listing = got.listing ? std::move(*got.listing) : Listing{};
  const bool over = listing.truncated || listing.elements.size() > gate.child_limit;
  if (listing.elements.size() > gate.child_limit)
    listing.elements.erase(listing.elements.begin() + static_cast<std::ptrdiff_t>(gate.child_limit), listing.elements.end());
  if (listing.visible_only) walk.tree.offscreen = true;
  std::vector<Element> kids = std::move(listing.elements);
  if (!parent) {
    const auto root = std::ranges::find_if(roots, [&](const Root& r) { return r.element == element; });
    if (root != roots.end() && !root->preset.empty()) {
      ElementSet seen(kids.begin(), kids.end());
      std::vector<Element> merged;
      for (const auto& p : root->preset)
        if (!seen.contains(p)) merged.push_back(p);
      merged.insert(merged.end(), std::make_move_iterator(kids.begin()), std::make_move_iterator(kids.end()));
      kids = std::move(merged);
    }
  }
  if (over && gate.limited_listing) {
    walk.tree.capped = true;
  } else if (over) {
    if (place.depth >= MAX_DEPTH) walk.tree.truncate(model::TruncationReason::DepthLimit, DEPTH_TEXT);
    else walk.tree.truncate(model::TruncationReason::NodeLimit, NODES_TEXT);
  } else if (!listing.failed && !listing.visible_only && for_keeping) {
    complete_children.insert(id);
  }
  if (for_keeping)
    for (const auto& k : kids) listed.insert(k);
  children.insert_or_assign(id, std::move(kids));
  return Visit::node(id);
}

void Pass::enqueue(std::deque<Queued>& queue, NodeId id) const {
  const auto kids = children.find(id);
  const auto place = places.find(id);
  if (kids == children.end() || place == places.end()) return;
  for (const auto& k : kids->second) queue.push_back(Queued{k, id, place->second});
}

Result<Visit> Pass::below(const Element& element, NodeId parent) {
  if (const auto it = node_ids.find(element); it != node_ids.end()) return Visit::node(it->second);
  const auto place = places.find(parent);
  if (place == places.end()) return Visit::skip();
  if (place->second.depth > MAX_DEPTH) {
    walk.tree.truncate(model::TruncationReason::DepthLimit, DEPTH_TEXT);
    return Visit::skip();
  }
  const Place at = place->second;
  return visit(element, parent, at, 0);
}

Result<Observed> walk_roots(Walking input) {
  Pass pass;
  pass.epochs = input.epochs;
  pass.walk.deadline = input.deadline;
  pass.walk.budget_ms = input.budget_ms;
  pass.carry(input.surface, input.scope);
  pass.screen = input.screen;
  pass.default_scope = input.scope.is_default();
  pass.application = input.application;
  pass.surface = input.rect;
  pass.near = model::Bounds{-0.25 * input.rect.width, -0.25 * input.rect.height, 1.5 * input.rect.width,
                            1.5 * input.rect.height};
  pass.roots = std::move(input.roots);
  pass.counts.assign(pass.roots.size(), 0);
  // Room for the most nodes the scope can take: the walk then never moves what it has read.
  const std::size_t most = pass.default_scope ? DEFAULT_NODES : NODE_LIMIT;
  pass.walk.tree.nodes.reserve(most);
  pass.walk.entries.reserve(most);
  pass.node_ids.reserve(most);
  pass.visited.reserve(most);
  pass.places.reserve(most);
  pass.children.reserve(most);

  // The focused element, named on each node that is it.
  {
    std::optional<Element> source = input.application;
    if (!source)
      if (auto system = Element::checked(pax::create_system_wide())) source = std::move(*system);
    if (source) {
      auto slots = pass.walk.attributes(*source, std::array<std::string_view, 1>{"AXFocusedUIElement"});
      std::optional<error::Error> denied;
      if (!slots) {
        if (slots.error().code == error::Code::PermissionDenied) denied = std::move(slots.error());
      } else if (!(*slots)[0]) {
        if ((*slots)[0].error().code == error::Code::PermissionDenied) denied = std::move((*slots)[0].error());
      } else if (*(*slots)[0]) {
        if (auto focus = Element::checked(std::move(*(*slots)[0].value()))) pass.focused = std::move(*focus);
      }
      if (denied) return std::unexpected(std::move(*denied));
    }
  }

  std::deque<Queued> queue;
  for (std::size_t i = 0; i < pass.roots.size(); ++i)
    queue.push_back(Queued{pass.roots[i].element, std::nullopt, Place{std::nullopt, 0, i}});

  const Scope::Query* query = input.screen ? nullptr : input.scope.query();
  std::vector<NodeId> areas;
  std::optional<error::Error> failure;
  bool stopped = false;
  while (true) {
    while (!queue.empty()) {
      Queued item = std::move(queue.front());
      queue.pop_front();
      auto visited = pass.visit(item.element, item.parent, item.place, queue.size());
      if (!visited) {
        failure = std::move(visited.error());
        break;
      }
      if (visited->kind == Visit::Kind::Stop) {
        stopped = true;
        break;
      }
      if (visited->kind != Visit::Kind::Node) continue;
      const NodeId id = visited->id;
      if (query) {
        const auto entry = pass.walk.entries.find(id);
        if (entry != pass.walk.entries.end() && entry->second.node.raw_role == "AXWebArea") {
          areas.push_back(id);
          continue;
        }
      }
      pass.enqueue(queue, id);
    }
    if (failure || stopped || !query || areas.empty()) break;
    // Each round searches only the areas collected since the last one.
    const auto round = std::exchange(areas, {});
    auto went_on = search(pass, round, *query, queue);
    if (!went_on) {
      failure = std::move(went_on.error());
      break;
    }
    if (!*went_on) break;
  }
  queue.clear();

  if (query) order_for_query(pass);

  if (!failure && pass.previous) {
    if (auto r = pass.revalidate(input.scope); !r) failure = std::move(r.error());
  }
  if (failure) {
    const auto code = failure->code;
    if (code == error::Code::PermissionDenied || code == error::Code::StaleTarget || pass.walk.tree.nodes.empty())
      return std::unexpected(std::move(*failure));
    pass.walk.tree.truncate(
        code == error::Code::Timeout ? model::TruncationReason::TimeLimit : model::TruncationReason::AccessibilityError,
        failure->context);
  }

  // Assembly.
  model::Tree& tree = pass.walk.tree;
  tree.nodes = depth_first(std::move(tree.nodes));
  if (input.pre_capped) tree.capped = true;
  pass.keep();
  std::size_t total = 0;
  std::string json;
  // The node reads counted every node's text: when all of it fits, so does every prefix.
  for (std::size_t i = 0; pass.json_bytes > JSON_LIMIT && i < tree.nodes.size(); ++i) {
    json.clear();
    model::write_compact(json, tree.nodes[i]);
    if (total + json.size() > JSON_LIMIT) {
      tree.nodes.resize(i);
      tree.diff.base.reset();
      tree.truncate(model::TruncationReason::ResponseLimit, "AX tree exceeded 768 KiB of JSON");
      break;
    }
    total += json.size() + 1;
  }
  Observed out{std::move(input.surface), std::move(tree), nullptr};
  out.elements = pass.ledger();
  return out;
}

}  // namespace macos::ax
