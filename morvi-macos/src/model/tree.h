// An observed accessibility tree: its nodes in walk order and the facts of its walk.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "model/bounds.h"

namespace model {

struct Node {
  std::uint64_t id = 0;
  std::optional<std::uint64_t> parent_id;  // absent for a root
  std::string role;                         // short role: "button", "text_field", "unknown", ...
  std::optional<std::string> raw_role;
  std::optional<std::string> label;
  std::optional<std::string> value;
  std::optional<Bounds> point_bounds;  // relative to the surface origin
  std::optional<bool> enabled;
  std::optional<bool> focused;
  std::vector<std::string> actions;   // sorted, no duplicates
  std::vector<std::string> settable;  // attribute names that may be written
  friend bool operator==(const Node&, const Node&) = default;
};

enum class TruncationReason : std::uint8_t {
  NodeLimit,
  TimeLimit,
  AccessibilityError,
  TextLimit,
  DepthLimit,
  ResponseLimit,
};
// "node_limit", "time_limit", ...
std::string_view wire_name(TruncationReason reason);

struct Truncation {
  TruncationReason reason = TruncationReason::NodeLimit;
  std::string context;
  friend bool operator==(const Truncation&, const Truncation&) = default;
};

// How a tree differs from the previous observation of the same surface.
struct Diff {
  std::optional<std::uint64_t> base;  // the epoch compared against
  std::vector<std::uint64_t> added;
  std::vector<std::uint64_t> removed;
  std::vector<std::uint64_t> changed;
  friend bool operator==(const Diff&, const Diff&) = default;
};

struct Tree {
  std::vector<Node> nodes;
  bool complete = true;
  std::optional<Truncation> truncation;  // the first limit that cut the tree short
  Diff diff;
  bool capped = false;
  bool offscreen = false;
  std::vector<std::uint64_t> kept;  // ascending

  // Marks the tree cut short; the first reason and context stay.
  void truncate(TruncationReason reason, std::string_view context);

  friend bool operator==(const Tree&, const Tree&) = default;
};

nlohmann::json to_json(const Node& node);
void to_json(nlohmann::json& out, const Node& node);
nlohmann::json to_json(const Truncation& truncation);
void to_json(nlohmann::json& out, const Truncation& truncation);
nlohmann::json to_json(const Diff& diff);
void to_json(nlohmann::json& out, const Diff& diff);
nlohmann::json to_json(const Tree& tree);
void to_json(nlohmann::json& out, const Tree& tree);

// The tree as a reply carries it: the exact bytes of to_json(tree) written by the reply writer
// (compact, keys sorted, bad UTF-8 replaced), appended to `out` without building a JSON object per
// node.
void write_json(std::string& out, const Tree& tree);

// Compact text of a node, keys in declaration order, appended to `out`; its length is what the node
// adds to a reply.
void write_compact(std::string& out, const Node& node);
// The length of write_compact's text for the node, counted without writing it.
std::size_t compact_size(const Node& node);

}  // namespace model
