#include "macos/keep_awake.h"

#include <signal.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <mutex>

#include <fmt/format.h>

#include "platform/clock.h"
#include "platform/power.h"
#include "platform/process.h"
#include "platform/window_server.h"
#include "macos/input/records.h"

namespace macos::keep_awake {

std::atomic<bool> EXIT_REQUESTED{false};

namespace {

namespace power = platform::power;

struct DisplayHold {
  std::mutex mutex;
  std::optional<std::uint32_t> id;
};

DisplayHold& display_hold() {
  static auto* hold = new DisplayHold();  // never destroyed: released from any thread until exit
  return *hold;
}

// Kernel statuses are shown as their 32-bit pattern.
std::string status_text(power::Status status) {
  return fmt::format("0x{:x}", static_cast<std::uint32_t>(status));
}

void take_display_hold_locked(DisplayHold& hold) {
  if (hold.id) return;
  hold.id = create_assertion(DISPLAY_ASSERTION_TYPE, DISPLAY_ASSERTION_NAME);
  if (!hold.id) std::fputs("morvi-macos: the display sleep assertion was refused\n", stderr);
}

void say(std::string_view line) { fmt::print(stderr, "morvi-macos keep-awake: {}\n", line); }

// Whether an external display is there while the Mac runs on AC power: then the system keeps
// the lid setting for clamshell use.
bool external_display_on_ac() {
  auto displays = platform::window_server::online_displays();
  if (!displays) return false;
  if (displays->size() > 16) displays->resize(16);
  for (auto id : *displays) {
    if (platform::window_server::display_is_builtin(id)) continue;
    // Only the first external display is looked at.
    auto info = power::copy_power_sources_info();
    if (!info) return false;
    auto type = power::providing_power_source_type(*info);
    return type && *type == "AC Power";
  }
  return false;
}

bool applies_on_lid_close(const nlohmann::json& value) {
  if (value.is_boolean()) return value.get<bool>();
  if (value.is_number_unsigned()) {
    // Only numbers that read as a signed 64-bit integer count.
    auto n = value.get<std::uint64_t>();
    return n <= static_cast<std::uint64_t>(INT64_MAX) && n != 0;
  }
  if (value.is_number_integer()) return value.get<std::int64_t>() != 0;
  if (value.is_number_float()) {
    double d = value.get<double>();
    if (!(d >= -9.2233720368547758e18 && d < 9.2233720368547758e18)) return false;
    return static_cast<double>(static_cast<std::int64_t>(d)) == d && d != 0;
  }
  return false;
}

Result<bool> lid_close_assertion_held() {
  std::optional<nlohmann::json> dict;
  power::Status status = power::copy_assertions_by_process(&dict);
  if (status != power::SUCCESS) {
    return fail(error::Code::Internal, "IOPMCopyAssertionsByProcess failed: " + status_text(status));
  }
  if (!dict) return fail(error::Code::Internal, "IOPMCopyAssertionsByProcess returned no dictionary");
  for (const auto& [pid, assertions] : dict->items()) {
    if (!assertions.is_array()) continue;
    for (const auto& assertion : assertions) {
      if (!assertion.is_object()) continue;
      auto it = assertion.find(power::KEY_APPLIES_ON_LID_CLOSE);
      if (it != assertion.end() && applies_on_lid_close(*it)) return true;
    }
  }
  return false;
}

}  // namespace

std::optional<std::uint32_t> create_assertion(std::string_view type, std::string_view name) {
  power::AssertionId id = 0;
  if (power::assertion_create_with_name(type, power::LEVEL_ON, name, &id) != power::SUCCESS) return std::nullopt;
  return id;
}

void hold_display() {
  auto& hold = display_hold();
  std::lock_guard lock(hold.mutex);
  take_display_hold_locked(hold);
}

void hold_display(std::uint64_t generation) {
  auto& hold = display_hold();
  std::lock_guard lock(hold.mutex);
  // Read under the mutex, so a batch overtaken by a stop takes no hold.
  if (macos::input::STOPS.load() != generation) return;
  take_display_hold_locked(hold);
}

void release_display() {
  auto& hold = display_hold();
  std::optional<std::uint32_t> id;
  {
    std::lock_guard lock(hold.mutex);
    id.swap(hold.id);
  }
  if (id) power::assertion_release(*id);
}

bool display_held() {
  auto& hold = display_hold();
  std::lock_guard lock(hold.mutex);
  return hold.id.has_value();
}

Result<void> set_clamshell_sleep_disabled(bool disabled) {
  power::Service service = power::service_matching(power::ROOT_DOMAIN);
  if (service == 0) return fail(error::Code::Internal, "IOPMrootDomain was not found");
  power::Connect connect = 0;
  power::Status status = power::service_open(service, 0, &connect);
  power::object_release(service);
  if (status != power::SUCCESS) {
    return fail(error::Code::Internal, "IOServiceOpen on IOPMrootDomain failed: " + status_text(status));
  }
  const std::uint64_t input[] = {disabled ? 1u : 0u};
  status = power::connect_call_scalar_method(connect, power::SET_CLAMSHELL_SLEEP_STATE, input);
  power::service_close(connect);
  if (status != power::SUCCESS) {
    return fail(error::Code::Internal, "kPMSetClamshellSleepState failed: " + status_text(status));
  }
  return {};
}

Result<void> clear_unless_owned_by_powerd() {
  if (external_display_on_ac()) {
    say("clamshell mode active, leaving the bit to powerd");
    return {};
  }
  auto held = lid_close_assertion_held();
  if (!held) {
    say("assertion probe failed, leaving the bit to powerd: " + error::to_string(held.error()));
    return {};
  }
  if (*held) {
    say("an AppliesOnLidClose assertion is held, leaving the bit to powerd");
    return {};
  }
  return set_clamshell_sleep_disabled(false);
}

Result<void> run() {
  // Taken first: a parent that exits while the mode is still setting up is then seen as gone,
  // not mistaken for a subreaper that adopted us.
  const pid_t parent = platform::process::parent();
  struct sigaction action{};
  action.sa_handler = request_exit;
  sigemptyset(&action.sa_mask);
  for (int signal : {SIGINT, SIGTERM, SIGHUP}) ::sigaction(signal, &action, nullptr);

  if (auto set = set_clamshell_sleep_disabled(true); !set) return set;

  auto idle = create_assertion(IDLE_ASSERTION_TYPE, IDLE_ASSERTION_NAME);
  if (!idle) say("idle sleep assertion was refused; clamshell hold continues");

  // On this platform a subreaper may adopt us, so "gone" is not getppid() == 1 alone.
  while (true) {
    if (EXIT_REQUESTED.load()) break;
    if (platform::process::parent() == 1 || platform::process::parent_gone(parent)) break;
    platform::clock::sleep_for(std::chrono::seconds(1));
    if (EXIT_REQUESTED.load()) break;
    if (auto set = set_clamshell_sleep_disabled(true); !set) say(error::to_string(set.error()));
  }

  if (idle) power::assertion_release(*idle);
  return clear_unless_owned_by_powerd();
}

Result<void> clear() { return clear_unless_owned_by_powerd(); }

void request_exit(int) { EXIT_REQUESTED.store(true); }

}  // namespace macos::keep_awake
