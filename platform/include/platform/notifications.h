// The user-notification centre of the host platform, as far as permission goes: the current
// notification settings and the authorisation request. Both answer through a completion that
// runs later on a platform thread, never on the caller's thread (and, as on the platform, a
// completion may also never come).
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>

namespace platform::notifications {

// Values as the platform numbers them.
enum class AuthorizationStatus : std::int64_t { NotDetermined = 0, Denied = 1, Authorized = 2, Provisional = 3, Ephemeral = 4 };
enum class Setting : std::int64_t { NotSupported = 0, Disabled = 1, Enabled = 2 };
enum class AlertStyle : std::int64_t { None = 0, Banner = 1, Alert = 2 };

struct Settings {
  AuthorizationStatus authorization_status = AuthorizationStatus::NotDetermined;
  Setting alert_setting = Setting::NotSupported;
  AlertStyle alert_style = AlertStyle::None;
};

// Authorisation options, combined as bits.
namespace option {
inline constexpr std::uint64_t BADGE = 1;
inline constexpr std::uint64_t SOUND = 2;
inline constexpr std::uint64_t ALERT = 4;
}  // namespace option

struct Error {
  // The error's localised description; the platform may have none.
  std::optional<std::string> localized_description;
};

using SettingsCompletion = std::function<void(const Settings& settings)>;
// `error` is null unless the request failed.
using AuthorizationCompletion = std::function<void(bool granted, const Error* error)>;

void get_notification_settings(SettingsCompletion completion) noexcept;
void request_authorization(std::uint64_t options, AuthorizationCompletion completion) noexcept;

// Arranging the simulated notification centre (tests only).
namespace sim {

// When a completion runs: at once on a platform thread, when the test releases it, or never.
enum class Timing { Now, Later, Never };
// What the person (or the platform) makes of an authorisation request.
enum class Decision { Allow, Deny, Fail };

struct Counts {
  std::size_t settings_queries = 0;
  std::size_t authorization_requests = 0;
  std::uint64_t last_options = 0;
  std::size_t completions_run = 0;
};

// Back to a fresh process: not determined, answers now, the person allows, nothing held.
// Completions still held are dropped without being called.
void reset();
void set_settings(const Settings& settings);
Settings settings();
void set_settings_timing(Timing timing);
void set_request_timing(Timing timing);
// A failure carries the description (none gives an error without one).
void set_request_decision(Decision decision, std::optional<std::string> description = std::nullopt);
// Sends every completion held for later to the platform thread; returns how many.
std::size_t answer_held();
// Completions waiting for answer_held.
std::size_t held();
Counts counts();
// Returns once every completion sent to the platform thread so far has run.
void drain();

}  // namespace sim

}  // namespace platform::notifications
