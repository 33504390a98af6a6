// The state of one walk of a surface's accessibility roots, and the steps that keep node ids
// stable across observations: carrying the previous ledger over, giving each element its id,
// checking remembered elements that the walk did not reach, retiring the ones that are gone, and
// keeping the rest.
#pragma once

#include <cstddef>
#include <cstdint>
#include <deque>
#include <memory>
#include <optional>
#include <string>
#include <unordered_map>
#include <unordered_set>
#include <variant>
#include <vector>

#include "error.h"
#include "macos/ax/ax.h"
#include "macos/ax/elements.h"
#include "macos/ax/walk.h"
#include "model/bounds.h"
#include "model/epochs.h"
#include "model/target.h"

namespace macos::ax {

// How much of a surface to walk.
struct Scope {
  struct Default {};  // no `whole`, no query: stop at 500 nodes, prefer visible children
  struct Whole {};    // `whole`, and every screen observation
  struct Query {
    std::string text;  // the agent's query, unchanged
    std::uint64_t context = 0;
  };
  std::variant<Default, Whole, Query> value;

  bool is_default() const { return std::holds_alternative<Default>(value); }
  const Query* query() const { return std::get_if<Query>(&value); }
};

// One starting element of a walk.
struct Root {
  Element element;
  std::vector<Element> preset;      // children listed ahead of the read ones under the root's node
  std::optional<std::string> role;  // replaces the short role of the root's own node
  bool limited = false;             // the per-root caps of a screen walk apply
};

// Where an element stands; recorded per node for its children.
struct Place {
  std::optional<model::Bounds> clip;  // below a web area: the nearest enclosing web area's bounds
  std::size_t depth = 0;
  std::size_t root = 0;  // index of the root it descends from
};

// What node identity decided for one element before its reads.
struct Identity {
  std::optional<NodeId> carried;  // the id the element had in the previous ledger
  bool needs_slot = true;         // takes a ledger slot of its own
};

// What became of one element at the walk's gates and node read.
struct Visit {
  enum class Kind : std::uint8_t {
    Node,  // the element is the node `id`
    Skip,  // nothing added; the walk goes on
    Stop,  // the walk must end now
  };
  Kind kind = Kind::Skip;
  NodeId id = 0;
  static Visit node(NodeId id) { return Visit{Kind::Node, id}; }
  static Visit skip() { return Visit{Kind::Skip, 0}; }
  static Visit stop() { return Visit{Kind::Stop, 0}; }
};

// One element waiting in the walk's queue.
struct Queued {
  Element element;
  std::optional<NodeId> parent;
  Place place;
};

// How a node's children are taken: all of them, the visible ones, or the visible ones with the
// off-screen rule below a web area.
enum class Mode : std::uint8_t { All, Visible, Clipped };

// What the gates decided for the node read.
struct Gate {
  Identity identity;
  Mode mode = Mode::All;
  std::size_t child_limit = 0;
  bool limited_listing = false;  // a limited screen root: at most 20 children by the bounded listing
  bool no_expansion = false;     // the screen at depth 3 or more
};

// The children side of a node read: its listing or the listing's error, and whether the node is
// expanded at all.
struct Children {
  std::optional<Listing> listing;
  std::optional<error::Error> error;
  bool expand = true;
};

struct Pass {
  // The deadline, the budget, the tree being built, the new ledger's entries and bridges.
  Walk walk;
  std::vector<std::size_t> counts;  // nodes first visited under each root
  std::shared_ptr<model::Epochs> epochs;
  std::vector<Root> roots;
  std::unordered_map<NodeId, Entry> carried;  // the previous ledger's entries, after eviction
  ElementMap<NodeId> previous_ids;            // every carried entry's element to its id
  std::unordered_set<NodeId> revalidated;     // carried ids already checked
  ElementSet visited;                         // every element that reached the node read
  ElementMap<NodeId> node_ids;                // the element of every node of this walk
  std::unordered_map<NodeId, Place> places;   // the place of each node's children
  std::unordered_map<NodeId, std::vector<Element>> children;  // as listed, after the child limit
  std::unordered_map<NodeId, std::size_t> sizes;              // query context sizes
  std::unordered_set<NodeId> complete_children;               // whole children list taken
  ElementSet listed;                                          // in some node's children list
  std::unordered_set<NodeId> unexpanded;                      // children left unlisted by rule
  std::shared_ptr<const Elements> previous;                   // the previous ledger, when there was one
  std::optional<Element> application;                         // absent for the screen
  model::Bounds surface;                                      // node bounds are relative to its origin
  model::Bounds near;                                         // where web content counts as on screen
  std::optional<Element> focused;
  std::uint64_t stamp = 1;     // the generation of this walk
  std::size_t fresh_ids = 0;   // ledger slots taken by elements without a carried entry
  std::size_t json_bytes = 0;  // running size of the nodes' compact JSON
  bool screen = false;
  bool default_scope = false;
  bool ledger_full = false;  // the one-time reclaim has run

  static constexpr std::size_t LEDGER_LIMIT = 5000;
  static constexpr std::size_t AGED_LEDGER = 4500;
  static constexpr int CLIMB_LIMIT = 64;

  // Start of a walk: carries the surface's previous ledger over (a copy of its entries, aged to
  // 4500 in the default scope), sets the stamp and whether the diff has a base.
  void carry(const model::Surface& surface, const Scope& scope);

  // At an element that passed the walk's gates, before its reads: its carried id and whether it
  // needs a ledger slot; nothing (skip) when the ledger is full even after the one-time reclaim.
  Result<std::optional<Identity>> identify(const Element& element);
  // After the node's first reads: takes the slot and answers the node id, carried or fresh.
  Result<NodeId> node_id(const Identity& identity);

  // The carried ids among `ids` whose elements are gone or no longer hang under a known node.
  // Checked ids join `revalidated`; an id checked before is passed over.
  Result<std::unordered_set<NodeId>> check(const std::vector<NodeId>& ids);
  // Removes the invalid ids and their carried descendants from `carried`.
  void retire(std::unordered_set<NodeId> invalid);

  // End of a walk without error: checks the carried entries the walk did not reach (in the default
  // scope only those the previous walk read; for a query only those matching it), with the
  // deadline renewed by the budget. Running out of time marks the tree instead of failing.
  Result<void> revalidate(const Scope& scope);

  // Assembly: moves the carried entries worth keeping into the walk's entries, lists them in the
  // tree's `kept`, and carries the previous ledger's bridges for them and their parents.
  void keep();

  // Adds a node read by this walk with its element and its children's place.
  void add(model::Node node, const Element& element, Place place);

  // ---- the traversal ----
  // The gates, the node read and the children of one element; `queued` is the number of items
  // still waiting in the queue.
  Result<Visit> visit(const Element& element, std::optional<NodeId> parent, const Place& place, std::size_t queued);
  // The node read proper, after the gates: the node is added and its children handed back.
  Result<Visit> read(const Element& element, std::optional<NodeId> parent, const Place& place, const Gate& gate,
                     Children& children);
  // Appends the recorded children of `id` to the queue, with their recorded place.
  void enqueue(std::deque<Queued>& queue, NodeId id) const;
  // Attaches an element under a node already in the tree (the query search).
  Result<Visit> below(const Element& element, NodeId parent);
  // Surely-listed nodes of the subtree of `id`, attaching it as it counts, at most 41; absent when
  // the walk must stop.
  Result<std::optional<std::size_t>> size(NodeId id);

  // The walk's ledger: its entries, and every element mapped to its node (an entry's own element
  // wins over a bridge).
  std::shared_ptr<const Elements> ledger();

 private:
  bool worth_keeping(NodeId id) const;
};

}  // namespace macos::ax
