// The params of `observe` and `wait_change`, and what an observation after a batch should return.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <variant>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "error.h"
#include "model/bounds.h"
#include "model/target.h"
#include "params/params.h"

namespace model {

inline constexpr std::size_t QUERY_MAX_BYTES = 1024;
inline constexpr std::uint64_t QUERY_MAX_CONTEXT = 6;
inline constexpr std::uint64_t WAIT_CHANGE_MAX_MS = 5000;

// Which tree an observation returns ("diff" is the default; "full" is observed as "diff").
enum class TreeMode : std::uint8_t { Diff, Full, None };
std::string_view wire_name(TreeMode mode);  // "diff", "full", "none"
std::string to_string(TreeMode mode);       // "Diff", "Full", "None"

// A screenshot clip to one node of the current tree.
struct NodeClip {
  std::size_t node = 0;
  friend bool operator==(const NodeClip&, const NodeClip&) = default;
};

// A screenshot clip: a node, or a rectangle in points. The shape of the JSON decides.
struct Clip {
  std::variant<NodeClip, Bounds> value;

  const NodeClip* node() const { return std::get_if<NodeClip>(&value); }
  const Bounds* rect() const { return std::get_if<Bounds>(&value); }

  // A node clip ({"node": n} or [n]), else a rectangle, else "data did not match any variant of
  // untagged enum Clip".
  static params::Read<Clip> read(const nlohmann::json& value);
  friend bool operator==(const Clip&, const Clip&) = default;
};

// What an observation returns. Null for `query`, `context` and `clip` means absent.
struct Observe {
  TreeMode tree = TreeMode::Diff;
  std::optional<std::string> query;
  std::optional<std::uint64_t> context;
  bool screenshot = false;
  std::optional<Clip> clip;
  bool whole = false;

  // An object of the six keys, or their array (trailing values may be left off; [] is complete).
  static params::Read<Observe> read(const nlohmann::json& value);

  // bad_params: a tree or a screenshot is asked, then the query rule, then the clip rule.
  Result<void> validate() const;
  // A query needs a tree, 1..=1024 bytes and a context of 0..=6; no query, no context.
  Result<void> validate_query() const;
  // A clip needs a screenshot; a rectangle also finite non-negative coordinates and a positive size.
  Result<void> validate_clip() const;

  friend bool operator==(const Observe&, const Observe&) = default;
};

// The params of `observe`: `target`, then the six keys of `Observe` in its order.
struct ObserveParams {
  Surface target;
  Observe observe;

  static params::Read<ObserveParams> read(const nlohmann::json& value);
  // A window target's identity and bounds, then `Observe::validate`.
  Result<void> validate() const;
};

// The params of `wait_change`.
struct WaitChangeParams {
  std::int32_t pid = 0;
  std::uint64_t ms = 0;

  static params::Read<WaitChangeParams> read(const nlohmann::json& value);
  // bad_params unless pid > 0 and 1 <= ms <= 5000.
  Result<void> validate() const;
};

// The tree mode alone: "diff", "full", "none", or a one-key map of one of them with null.
params::Read<TreeMode> read_tree_mode(const nlohmann::json& value);

}  // namespace model

template <>
struct fmt::formatter<model::TreeMode> : fmt::formatter<std::string_view> {
  auto format(model::TreeMode m, fmt::format_context& ctx) const {
    return fmt::formatter<std::string_view>::format(model::to_string(m), ctx);
  }
};
