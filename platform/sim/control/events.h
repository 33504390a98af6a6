// The control socket's `events` op.
#pragma once

#include <expected>
#include <string>

#include <nlohmann/json.hpp>

namespace platform::sim::control {

// {"since": k} (0 when left out) to {"next": k2, "events": [...], "lost": n}: the records from
// sequence k on, oldest first; `lost` counts those the log no longer keeps, so the list then
// starts at the oldest one kept. A record with "action" is no plain event: "focus" or "defocus" (a
// focus record), an accessibility action or attribute name (route "ax"), or "unauthenticated" (a
// key event posted to a process without an authentication message made for that event and pid,
// which the application dropped). The refusal as a sentence.
std::expected<nlohmann::json, std::string> events(const nlohmann::json& req);

}  // namespace platform::sim::control
