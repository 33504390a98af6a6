#include "actions/run_actions_params.h"

#include <fmt/format.h>

#include "actions/reader.h"

namespace actions {

params::Read<RunActionsParams> RunActionsParams::read(const nlohmann::json& value) {
  using P = RunActionsParams;
  const params::Dialect dialect("null");
  static const params::Record<P> shape{
      "RunActionsParams",
      {params::required("target", &P::target, model::Surface::read),
       params::required("epoch", &P::epoch, params::u64),
       params::required("actions", &P::actions, params::list(params::any)),
       params::required("observe", &P::observe, model::Observe::read),
       params::defaulted("handled", &P::handled, params::nullable(read_handled_text)),
       params::defaulted("session", &P::session, params::nullable(params::string))}};
  return params::read(value, shape);
}

Result<RunActionsParams> read_run_actions_params(const nlohmann::json& value) {
  auto got = RunActionsParams::read(value);
  if (!got) return fail(error::Code::BadParams, fmt::format("Invalid run_actions params: {}", got.error()));
  return std::move(*got);
}

}  // namespace actions
