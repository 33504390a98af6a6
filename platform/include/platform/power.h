// Power management in the manner of the host platform: named power assertions, the root
// domain's user client (whose external method 12 switches clamshell sleep), the
// assertions-by-process dictionary and the power sources.
//
// These are system-wide settings: every process of one simulated Mac sees the same state,
// kept in the simulated Mac's state directory (see state_dir below). Assertions belong to
// the process that created them and vanish with it.
#pragma once

#include <cstdint>
#include <filesystem>
#include <optional>
#include <span>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

namespace platform::power {

// Kernel-style status: 0 is success, failures are the platform's negative 32-bit codes.
using Status = std::int32_t;
inline constexpr Status SUCCESS = 0;
inline constexpr Status ERROR = static_cast<Status>(0xe00002bc);
inline constexpr Status BAD_ARGUMENT = static_cast<Status>(0xe00002c2);
inline constexpr Status NOT_PRIVILEGED = static_cast<Status>(0xe00002c1);
inline constexpr Status NOT_PERMITTED = static_cast<Status>(0xe00002e2);
inline constexpr Status NOT_FOUND = static_cast<Status>(0xe00002f0);
inline constexpr Status UNSUPPORTED = static_cast<Status>(0xe00002c7);

using AssertionId = std::uint32_t;
inline constexpr std::int32_t LEVEL_ON = 255;
inline constexpr std::int32_t LEVEL_OFF = 0;

// Keys of an assertion's properties, as the platform names them.
inline constexpr std::string_view KEY_TYPE = "AssertType";
inline constexpr std::string_view KEY_NAME = "AssertName";
inline constexpr std::string_view KEY_LEVEL = "AssertLevel";
inline constexpr std::string_view KEY_PID = "AssertPID";
inline constexpr std::string_view KEY_ID = "AssertionId";
inline constexpr std::string_view KEY_APPLIES_ON_LID_CLOSE = "AppliesOnLidClose";

// Creates an assertion of `type` at `level` with `name` as its reason, owned by this process.
Status assertion_create_with_name(std::string_view type, std::int32_t level, std::string_view name,
                                  AssertionId* id);
// Creates an assertion from a property dictionary (type, name and level under the keys above,
// and any further properties such as AppliesOnLidClose).
Status assertion_create_with_properties(const nlohmann::json& properties, AssertionId* id);
// Releases an assertion of this process; NOT_FOUND when there is none with that id.
Status assertion_release(AssertionId id);

// Every live assertion, grouped by owner: an object whose keys are pids (decimal text) and
// whose values are arrays of property dictionaries. Assertions of processes that have exited
// are gone. On failure `out` is left empty.
Status copy_assertions_by_process(std::optional<nlohmann::json>* out);

// IOKit services and user clients, as far as the root domain needs them.
using Service = std::uint32_t;  // 0 is no service
using Connect = std::uint32_t;  // 0 is no connection
inline constexpr std::string_view ROOT_DOMAIN = "IOPMrootDomain";
inline constexpr std::uint32_t SET_CLAMSHELL_SLEEP_STATE = 12;

// The first service of a class, or 0.
Service service_matching(std::string_view class_name);
void object_release(Service service);
// Opens a user client of `service` for the calling task.
Status service_open(Service service, std::uint32_t type, Connect* connect);
Status service_close(Connect connect);
// Calls an external method with scalar inputs and no output.
Status connect_call_scalar_method(Connect connect, std::uint32_t selector,
                                  std::span<const std::uint64_t> input);

// Power sources: the information blob (absent when the platform has none) and the type of the
// source that provides power now ("AC Power", "Battery Power", "UPS Power").
std::optional<nlohmann::json> copy_power_sources_info();
std::optional<std::string> providing_power_source_type(const nlohmann::json& info);

// ---- The simulated Mac's side: inspection and knobs for tests and tools. ----

// The state directory shared by the processes of one simulated Mac: $MORVI_SIM_STATE_DIR when
// set, else $XDG_RUNTIME_DIR/morvi-sim, else /tmp/morvi-sim-<uid>. It is created owner-only;
// an existing one must be a real directory owned by this user with no group or other access.
std::filesystem::path state_dir();

// Whether clamshell sleep is currently disabled (closing the lid keeps the Mac awake).
bool clamshell_sleep_disabled();

// Behaviour of the simulated power manager. Persisted with the state, so that it holds for
// every process of the simulated Mac.
struct Knobs {
  bool root_domain = true;                      // false: service_matching finds no root domain
  Status open_status = SUCCESS;                 // what service_open answers
  Status call_status = SUCCESS;                 // what the clamshell external method answers
  bool refuse_assertions = false;               // assertion creation answers NOT_PERMITTED
  Status assertions_by_process_status = SUCCESS;
  bool assertions_by_process_empty = false;     // success without a dictionary
  std::optional<std::string> power_source = "AC Power";  // absent: no power-source information
};
Knobs knobs();
void set_knobs(const Knobs& knobs);

// Forgets every assertion, the clamshell setting and the knobs (a freshly booted Mac).
void reset();

}  // namespace platform::power
