// The control socket's `events` op: what reached applications and the screen, from a sequence number on.
#include "events.h"

#include <fmt/format.h>

#include <cmath>

#include "../events/log.h"

namespace platform::sim::control {

namespace {

nlohmann::json record_json(const event_log::Record& r) {
  nlohmann::json out = {{"seq", r.seq}, {"route", event_log::route_name(r.route)}, {"pid", r.pid}};
  out["window"] = r.window ? nlohmann::json(r.window) : nlohmann::json(nullptr);
  if (r.type) out["type"] = *r.type;
  if (r.point) out["point"] = {r.point->first, r.point->second};
  if (r.key_code) out["key_code"] = *r.key_code;
  if (r.flags) out["flags"] = *r.flags;
  if (r.click_state) out["click_state"] = *r.click_state;
  if (r.text) out["text"] = *r.text;
  if (!r.action.empty()) out["action"] = r.action;
  if (r.status) out["status"] = *r.status;
  return out;
}

}  // namespace

std::expected<nlohmann::json, std::string> events(const nlohmann::json& req) {
  std::uint64_t since = 0;
  for (auto& [key, value] : req.items()) {
    if (key == "op") continue;
    if (key != "since") return std::unexpected(fmt::format("The field \"{}\" is not known to the operation \"events\".", key));
    // 1 and 1.0 alike, as the other ops take numbers.
    const bool whole_float = value.is_number_float() && std::isfinite(value.get<double>()) && value.get<double>() >= 0 &&
                             value.get<double>() == std::floor(value.get<double>()) && value.get<double>() < 0x1p63;
    if (!value.is_number_unsigned() && !whole_float) return std::unexpected("\"since\" must be a whole number from 0 up.");
    since = whole_float ? static_cast<std::uint64_t>(value.get<double>()) : value.get<std::uint64_t>();
  }
  auto slice = event_log::since(since);
  nlohmann::json list = nlohmann::json::array();
  for (const auto& r : slice.records) list.push_back(record_json(r));
  return nlohmann::json{{"next", slice.next}, {"events", std::move(list)}, {"lost", slice.lost}};
}

}  // namespace platform::sim::control
