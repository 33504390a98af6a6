#include "ipc/method_params.h"

namespace ipc {
namespace {

const params::Record<AccentParams>& accent_shape() {
  static const params::Record<AccentParams> r{
      "AccentParams",
      {params::required("fill", &AccentParams::fill, params::string),
       params::required("ink", &AccentParams::ink, params::string)}};
  return r;
}

const params::Record<PresenceStyleParams>& presence_style_shape() {
  // Optional: a missing key or null is no accent, yet the array form must hold its one element.
  static const params::Record<PresenceStyleParams> r{
      "PresenceStyleParams", {params::optional("accent", &PresenceStyleParams::accent, read_accent)}};
  return r;
}

const params::Record<EndParams>& end_shape() {
  // Defaulted, so that the array form may leave either element out; null sessions is "not given",
  // null everyone is refused.
  static const params::Record<EndParams> r{
      "EndParams",
      {params::defaulted("sessions", &EndParams::sessions, params::nullable(params::list(params::string))),
       params::defaulted("everyone", &EndParams::everyone, params::boolean)}};
  return r;
}

}  // namespace

// The readers of the methods that dispatch reads itself word null as "unit value".

params::Read<AccentParams> read_accent(const nlohmann::json& value) {
  const params::Dialect dialect(params::UNIT_VALUE);
  return params::read(value, accent_shape());
}

params::Read<PresenceStyleParams> read_presence_style(const nlohmann::json& value) {
  const params::Dialect dialect(params::UNIT_VALUE);
  return params::read(value, presence_style_shape());
}

params::Read<EndParams> read_end(const nlohmann::json& value) {
  const params::Dialect dialect(params::UNIT_VALUE);
  return params::read(value, end_shape());
}

}  // namespace ipc
