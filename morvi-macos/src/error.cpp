#include "error.h"

#include <array>

namespace error {
namespace {

struct Names {
  std::string_view name;
  std::string_view wire;
};

constexpr std::array<Names, CODE_COUNT> NAMES{{
    {"BadRequest", "bad_request"},
    {"BadParams", "bad_params"},
    {"UnknownMethod", "unknown_method"},
    {"Busy", "busy"},
    {"NoSession", "no_session"},
    {"SwitchedOut", "switched_out"},
    {"Locked", "locked"},
    {"DisplayAsleep", "display_asleep"},
    {"PermissionDenied", "permission_denied"},
    {"StaleTarget", "stale_target"},
    {"StaleEpoch", "stale_epoch"},
    {"StaleRef", "stale_ref"},
    {"AmbiguousTarget", "ambiguous_target"},
    {"BadTarget", "bad_target"},
    {"BadChord", "bad_chord"},
    {"NoWindow", "no_window"},
    {"Unsupported", "unsupported"},
    {"UnsupportedInBackground", "unsupported_in_background"},
    {"ForegroundChanged", "foreground_changed"},
    {"AccessibilityFailed", "accessibility_failed"},
    {"CaptureFailed", "capture_failed"},
    {"InjectionFailed", "injection_failed"},
    {"Stopped", "stopped"},
    {"Paused", "paused"},
    {"Timeout", "timeout"},
    {"TooLarge", "too_large"},
    {"Internal", "internal"},
}};

}  // namespace

std::string_view name(Code code) { return NAMES.at(static_cast<std::size_t>(code)).name; }
std::string_view wire_name(Code code) { return NAMES.at(static_cast<std::size_t>(code)).wire; }
nlohmann::json to_json(Code code) { return std::string(wire_name(code)); }

std::string_view wire_name(Delivered delivered) {
  return delivered == Delivered::None ? "none" : "partial";
}

Error::Error(const Error& other)
    : code(other.code),
      context(other.context),
      index(other.index),
      os_status(other.os_status),
      record(other.record ? std::make_unique<Record>(*other.record) : nullptr) {}

Error& Error::operator=(const Error& other) {
  if (this != &other) *this = Error(other);
  return *this;
}

Record& Error::record_on_demand() {
  if (!record) record = std::make_unique<Record>();
  return *record;
}

std::string to_string(const Error& error) { return fmt::format("{}", error); }

nlohmann::json to_json(const Error& error) {
  nlohmann::json out = nlohmann::json::object();
  out["code"] = to_json(error.code);
  out["context"] = error.context;
  if (error.index) out["index"] = *error.index;
  if (const Record* r = error.record.get()) {
    out["executed"] = r->executed;
    if (r->delivered) out["delivered"] = std::string(wire_name(*r->delivered));
    if (!r->effects.empty()) out["effects"] = r->effects;
    if (r->epoch) out["epoch"] = *r->epoch;
    if (r->observation) out["observation"] = *r->observation;
    if (r->handled) out["handled"] = *r->handled;
  }
  return out;
}

}  // namespace error
