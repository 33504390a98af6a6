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

namespace {

void optional_u64(std::string& out, const std::optional<std::uint64_t>& v) {
  if (v) {
    compact::number(out, *v);
  } else {
    out += "null";
  }
}

void optional_bool(std::string& out, const std::optional<bool>& v) {
  if (v) {
    compact::boolean(out, *v);
  } else {
    out += "null";
  }
}

void numbers(std::string& out, const std::vector<std::uint64_t>& values) {
  out.push_back('[');
  for (std::size_t i = 0; i < values.size(); ++i) {
    if (i > 0) out.push_back(',');
    compact::number(out, values[i]);
  }
  out.push_back(']');
}

// A node with its keys sorted, as the reply writer orders them. Each key goes in with its
// punctuation as one piece: a reply holds thousands of nodes.
void write_sorted(std::string& out, const Node& n) {
  out += R"({"actions":)";
  compact::strings(out, n.actions);
  out += R"(,"enabled":)";
  optional_bool(out, n.enabled);
  out += R"(,"focused":)";
  optional_bool(out, n.focused);
  out += R"(,"id":)";
  compact::number(out, n.id);
  out += R"(,"label":)";
  compact::optional_string(out, n.label);
  out += R"(,"parentId":)";
  optional_u64(out, n.parent_id);
  out += R"(,"pointBounds":)";
  if (n.point_bounds) {
    const Bounds& b = *n.point_bounds;
    out += R"({"height":)";
    compact::number(out, b.height);
    out += R"(,"width":)";
    compact::number(out, b.width);
    out += R"(,"x":)";
    compact::number(out, b.x);
    out += R"(,"y":)";
    compact::number(out, b.y);
    out.push_back('}');
  } else {
    out += "null";
  }
  out += R"(,"rawRole":)";
  compact::optional_string(out, n.raw_role);
  out += R"(,"role":)";
  compact::string(out, n.role);
  out += R"(,"settable":)";
  compact::strings(out, n.settable);
  out += R"(,"value":)";
  compact::optional_string(out, n.value);
  out.push_back('}');
}

// Room for the tree's text, a little over what plain texts take, so that it is written without
// growing the buffer.
std::size_t room_for(const Tree& t) {
  std::size_t bytes = 256 + 16 * (t.kept.size() + t.diff.added.size() + t.diff.removed.size() + t.diff.changed.size());
  for (const auto& n : t.nodes) {
    bytes += 320 + n.role.size() + (n.raw_role ? n.raw_role->size() : 0) + (n.label ? n.label->size() : 0) +
             (n.value ? n.value->size() : 0);
    for (const auto& a : n.actions) bytes += a.size() + 3;
    for (const auto& a : n.settable) bytes += a.size() + 3;
  }
  return bytes;
}

}  // namespace

void write_json(std::string& out, const Tree& t) {
  out.reserve(out.size() + room_for(t));
  out.push_back('{');
  bool first = true;
  if (t.capped) {
    compact::key(out, "capped", first);
    out += "true";
    first = false;
  }
  compact::key(out, "complete", first);
  compact::boolean(out, t.complete);
  compact::key(out, "diff");
  out.push_back('{');
  compact::key(out, "added", true);
  numbers(out, t.diff.added);
  compact::key(out, "base");
  optional_u64(out, t.diff.base);
  compact::key(out, "changed");
  numbers(out, t.diff.changed);
  compact::key(out, "removed");
  numbers(out, t.diff.removed);
  out.push_back('}');
  if (!t.kept.empty()) {
    compact::key(out, "kept");
    numbers(out, t.kept);
  }
  compact::key(out, "nodes");
  out.push_back('[');
  for (std::size_t i = 0; i < t.nodes.size(); ++i) {
    if (i > 0) out.push_back(',');
    write_sorted(out, t.nodes[i]);
  }
  out.push_back(']');
  if (t.offscreen) {
    compact::key(out, "offscreen");
    out += "true";
  }
  compact::key(out, "truncation");
  if (t.truncation) {
    out.push_back('{');
    compact::key(out, "context", true);
    compact::string(out, t.truncation->context);
    compact::key(out, "reason");
    out.push_back('"');
    out += wire_name(t.truncation->reason);
    out.push_back('"');
    out.push_back('}');
  } else {
    out += "null";
  }
  out.push_back('}');
}

void write_compact(std::string& out, const Node& n) {
  out.push_back('{');
  compact::key(out, "id", true);
  compact::number(out, n.id);
  compact::key(out, "parentId");
  optional_u64(out, n.parent_id);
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
  optional_bool(out, n.enabled);
  compact::key(out, "focused");
  optional_bool(out, n.focused);
  compact::key(out, "actions");
  compact::strings(out, n.actions);
  compact::key(out, "settable");
  compact::strings(out, n.settable);
  out.push_back('}');
}

std::size_t compact_size(const Node& n) {
  // The keys and punctuation of write_compact, counted once.
  static const std::size_t fixed = [] {
    std::string keys = "{}[][]";
    for (const auto name : {"id", "parentId", "role", "rawRole", "label", "value", "pointBounds", "enabled", "focused",
                            "actions", "settable"})
      compact::key(keys, name);
    return keys.size() - 1;  // the first key has no comma
  }();
  const auto optional_string = [](const std::optional<std::string>& s) {
    return s ? compact::string_size(*s) : std::size_t{4};
  };
  const auto optional_bool = [](const std::optional<bool>& b) { return b ? (*b ? 4 : 5) : std::size_t{4}; };
  const auto strings = [](const std::vector<std::string>& list) {
    std::size_t total = list.empty() ? 0 : list.size() - 1;  // commas
    for (const auto& s : list) total += compact::string_size(s);
    return total;
  };
  std::size_t total = fixed + compact::number_size(n.id);
  total += n.parent_id ? compact::number_size(*n.parent_id) : 4;
  total += compact::string_size(n.role) + optional_string(n.raw_role) + optional_string(n.label) +
           optional_string(n.value);
  if (n.point_bounds) {
    const auto& b = *n.point_bounds;
    total += std::string_view(R"({"x":,"y":,"width":,"height":})").size() + compact::number_size(b.x) +
             compact::number_size(b.y) + compact::number_size(b.width) + compact::number_size(b.height);
  } else {
    total += 4;
  }
  total += optional_bool(n.enabled) + optional_bool(n.focused) + strings(n.actions) + strings(n.settable);
  return total;
}

}  // namespace model
