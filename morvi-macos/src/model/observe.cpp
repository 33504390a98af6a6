#include "model/observe.h"

#include <cmath>

namespace model {

namespace {

const params::Record<NodeClip>& node_clip_shape() {
  static const params::Record<NodeClip> r{"NodeClip", {params::required("node", &NodeClip::node, params::usize)}};
  return r;
}

// The record readers of `Observe` read into `R::*part` so that `ObserveParams` shares them.
template <typename R>
std::vector<params::Field<R>> observe_fields(Observe R::*part) {
  auto field = [part](std::string_view key, auto member, auto reader) {
    return params::Field<R>{key, params::Presence::Defaulted,
                            [part, member, reader](const nlohmann::json& v, R& r) -> std::optional<std::string> {
                              auto got = reader(v);
                              if (!got) return std::move(got.error());
                              (r.*part).*member = std::move(*got);
                              return std::nullopt;
                            }};
  };
  return {field("tree", &Observe::tree, read_tree_mode),
          field("query", &Observe::query, params::nullable(params::string)),
          field("context", &Observe::context, params::nullable(params::u64)),
          field("screenshot", &Observe::screenshot, params::boolean),
          field("clip", &Observe::clip, params::nullable(&Clip::read)),
          field("whole", &Observe::whole, params::boolean)};
}

struct ObserveHolder {
  Observe observe;
};

const params::Record<ObserveHolder>& observe_shape() {
  static const params::Record<ObserveHolder> r{"Observe", observe_fields(&ObserveHolder::observe)};
  return r;
}

const params::Record<ObserveParams>& observe_params_shape() {
  static const params::Record<ObserveParams> r = [] {
    params::Record<ObserveParams> rec{"ObserveParams", {params::required("target", &ObserveParams::target, &Surface::read)}};
    for (auto& f : observe_fields(&ObserveParams::observe)) rec.fields.push_back(std::move(f));
    return rec;
  }();
  return r;
}

const params::Record<WaitChangeParams>& wait_change_shape() {
  static const params::Record<WaitChangeParams> r{"WaitChangeParams",
                                                  {params::required("pid", &WaitChangeParams::pid, params::i32),
                                                   params::required("ms", &WaitChangeParams::ms, params::u64)}};
  return r;
}

}  // namespace

std::string_view wire_name(TreeMode mode) {
  switch (mode) {
    case TreeMode::Diff: return "diff";
    case TreeMode::Full: return "full";
    case TreeMode::None: return "none";
  }
  return "diff";
}

std::string to_string(TreeMode mode) {
  switch (mode) {
    case TreeMode::Diff: return "Diff";
    case TreeMode::Full: return "Full";
    case TreeMode::None: return "None";
  }
  return "Diff";
}

params::Read<TreeMode> read_tree_mode(const nlohmann::json& value) {
  static const params::Words words{{"diff", "full", "none"}};
  params::Dialect dialect(NULL_WORD);
  return params::word_as<TreeMode>(value, words);
}

params::Read<Clip> Clip::read(const nlohmann::json& value) {
  params::Dialect dialect(NULL_WORD);
  return params::untagged<Clip>(
      value, "Clip",
      [](const nlohmann::json& v) -> params::Read<Clip> {
        auto node = params::read(v, node_clip_shape());
        if (!node) return params::refuse(std::move(node.error()));
        return Clip{*node};
      },
      [](const nlohmann::json& v) -> params::Read<Clip> {
        auto rect = Bounds::read(v);
        if (!rect) return params::refuse(std::move(rect.error()));
        return Clip{*rect};
      });
}

params::Read<Observe> Observe::read(const nlohmann::json& value) {
  params::Dialect dialect(NULL_WORD);
  auto got = params::read(value, observe_shape());
  if (!got) return params::refuse(std::move(got.error()));
  return std::move(got->observe);
}

params::Read<ObserveParams> ObserveParams::read(const nlohmann::json& value) {
  params::Dialect dialect(NULL_WORD);
  return params::read(value, observe_params_shape());
}

params::Read<WaitChangeParams> WaitChangeParams::read(const nlohmann::json& value) {
  params::Dialect dialect(NULL_WORD);
  return params::read(value, wait_change_shape());
}

Result<void> Observe::validate() const {
  if (tree == TreeMode::None && !screenshot) return fail(error::Code::BadParams, "Observe must include a tree or screenshot");
  if (auto ok = validate_query(); !ok) return ok;
  return validate_clip();
}

Result<void> Observe::validate_query() const {
  bool ok = true;
  if (!query) {
    ok = !context.has_value();
  } else {
    ok = context && *context <= QUERY_MAX_CONTEXT && !query->empty() && query->size() <= QUERY_MAX_BYTES &&
         tree != TreeMode::None;
  }
  if (!ok)
    return fail(error::Code::BadParams, fmt::format("A query takes a tree, 1..={} bytes of text, and a context of 0..={}",
                                                    QUERY_MAX_BYTES, QUERY_MAX_CONTEXT));
  return {};
}

Result<void> Observe::validate_clip() const {
  if (!clip) return {};
  bool ok = screenshot;
  if (const Bounds* r = clip->rect()) {
    ok = ok && std::isfinite(r->x) && r->x >= 0 && std::isfinite(r->y) && r->y >= 0 && std::isfinite(r->width) &&
         r->width > 0 && std::isfinite(r->height) && r->height > 0;
  }
  if (!ok)
    return fail(error::Code::BadParams,
                "A clip needs a screenshot and a finite rectangle with a positive size at non-negative coordinates");
  return {};
}

Result<void> ObserveParams::validate() const {
  if (const Target* t = target.target()) {
    if (auto ok = t->validate(); !ok) return ok;
  }
  return observe.validate();
}

Result<void> WaitChangeParams::validate() const {
  if (pid <= 0 || ms < 1 || ms > WAIT_CHANGE_MAX_MS)
    return fail(error::Code::BadParams, fmt::format("wait_change takes a positive pid and 1..={} ms", WAIT_CHANGE_MAX_MS));
  return {};
}

}  // namespace model
