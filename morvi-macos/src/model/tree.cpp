#include "model/tree.h"

#include "model/compact.h"

namespace model {

namespace {
template <typename T>
nlohmann::json or_null(const std::optional<T>& value) {
  if (value) return *value;
  return nullptr;
}
}  // namespace

std::string_view wire_name(TruncationReason reason) {
  switch (reason) {
    case TruncationReason::NodeLimit: return "node_limit";
    case TruncationReason::TimeLimit: return "time_limit";
    case TruncationReason::AccessibilityError: return "accessibility_error";
    case TruncationReason::TextLimit: return "text_limit";
    case TruncationReason::DepthLimit: return "depth_limit";
    case TruncationReason::ResponseLimit: return "response_limit";
  }
  return "node_limit";
}

void Tree::truncate(TruncationReason reason, std::string_view context) {
  complete = false;
  if (truncation) return;
  truncation = Truncation{reason, std::string(context)};
}

nlohmann::json to_json(const Node& n) {
  // Built member by member in key order, each placed at the end: a tree holds thousands of nodes,
  // and the initializer-list form builds and searches a pair for every member.
  nlohmann::json out = nlohmann::json::object();
  auto& members = out.get_ref<nlohmann::json::object_t&>();
  const auto put = [&](const char* key, nlohmann::json value) {
    members.emplace_hint(members.end(), key, std::move(value));
  };
  put("actions", n.actions);
  put("enabled", or_null(n.enabled));
  put("focused", or_null(n.focused));
  put("id", n.id);
  put("label", or_null(n.label));
  put("parentId", or_null(n.parent_id));
  put("pointBounds", n.point_bounds ? to_json(*n.point_bounds) : nlohmann::json(nullptr));
  put("rawRole", or_null(n.raw_role));
  put("role", n.role);
  put("settable", n.settable);
  put("value", or_null(n.value));
  return out;
}
void to_json(nlohmann::json& out, const Node& node) { out = to_json(node); }

nlohmann::json to_json(const Truncation& t) {
  return nlohmann::json{{"reason", wire_name(t.reason)}, {"context", t.context}};
}
void to_json(nlohmann::json& out, const Truncation& truncation) { out = to_json(truncation); }

nlohmann::json to_json(const Diff& d) {
  return nlohmann::json{{"base", or_null(d.base)}, {"added", d.added}, {"removed", d.removed}, {"changed", d.changed}};
}
void to_json(nlohmann::json& out, const Diff& diff) { out = to_json(diff); }

nlohmann::json to_json(const Tree& t) {
  nlohmann::json nodes = nlohmann::json::array();
  nodes.get_ref<nlohmann::json::array_t&>().reserve(t.nodes.size());
  for (const auto& n : t.nodes) nodes.push_back(to_json(n));
  nlohmann::json out{{"nodes", std::move(nodes)},
                     {"complete", t.complete},
                     {"truncation", t.truncation ? to_json(*t.truncation) : nlohmann::json(nullptr)},
                     {"diff", to_json(t.diff)}};
  if (t.capped) out["capped"] = true;
  if (t.offscreen) out["offscreen"] = true;
  if (!t.kept.empty()) out["kept"] = t.kept;
  return out;
}
void to_json(nlohmann::json& out, const Tree& tree) { out = to_json(tree); }

void write_compact(std::string& out, const Node& n) {
  auto optional_u64 = [&](const std::optional<std::uint64_t>& v) {
    if (v) {
      compact::number(out, *v);
    } else {
      out += "null";
    }
  };
  auto optional_bool = [&](const std::optional<bool>& v) {
    if (v) {
      compact::boolean(out, *v);
    } else {
      out += "null";
    }
  };
  out.push_back('{');
  compact::key(out, "id", true);
  compact::number(out, n.id);
  compact::key(out, "parentId");
  optional_u64(n.parent_id);
  compact::key(out, "role");
  compact::string(out, n.role);
  compact::key(out, "rawRole");
  compact::optional_string(out, n.raw_role);
  compact::key(out, "label");
  compact::optional_string(out, n.label);
  compact::key(out, "value");
  compact::optional_string(out, n.value);
  compact::key(out, "pointBounds");
  if (n.point_bounds) {
    write_compact(out, *n.point_bounds);
  } else {
    out += "null";
  }
  compact::key(out, "enabled");
  optional_bool(n.enabled);
  compact::key(out, "focused");
  optional_bool(n.focused);
  compact::key(out, "actions");
  compact::strings(out, n.actions);
  compact::key(out, "settable");
  compact::strings(out, n.settable);
  out.push_back('}');
}

}  // namespace model
