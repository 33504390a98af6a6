// The simulated power manager. Its state is system-wide, so it lives in one JSON file of the
// simulated Mac's state directory, read and rewritten under an exclusive file lock; writes go
// to a temporary file that is renamed over the old one, so a reader never sees half a state.
// Each assertion records its owner's pid and start time: an owner that has exited (or whose
// pid now names another process) loses its assertions on the next access.
#include "platform/power.h"

#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <fstream>
#include <mutex>
#include <set>
#include <sstream>

namespace platform::power {
namespace {

namespace fs = std::filesystem;
using nlohmann::json;

constexpr Service ROOT_DOMAIN_SERVICE = 1;

// The start time of a live process (clock ticks since boot), or nothing when it has exited
// or is a zombie waiting to be reaped.
std::optional<std::uint64_t> start_time(long pid) {
  std::ifstream in("/proc/" + std::to_string(pid) + "/stat");
  if (!in) return std::nullopt;
  std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  auto close = text.rfind(')');
  if (close == std::string::npos) return std::nullopt;
  std::istringstream fields(text.substr(close + 1));
  std::string field;
  // After the command name: state is field 3, start time field 22.
  std::uint64_t start = 0;
  for (int index = 3; index <= 22 && fields >> field; ++index) {
    if (index == 3 && (field == "Z" || field == "X" || field == "x")) return std::nullopt;
    if (index == 22) {
      try {
        start = std::stoull(field);
      } catch (...) {
        return std::nullopt;
      }
      return start;
    }
  }
  return std::nullopt;
}

// Not cached: a forked child must record its own start time, not its parent's.
std::uint64_t own_start_time() { return start_time(::getpid()).value_or(0); }

bool owner_alive(const json& assertion) {
  auto pid = assertion.value("pid", 0L);
  if (pid <= 0) return false;
  auto start = start_time(pid);
  return start && *start == assertion.value("start", std::uint64_t{0});
}

// Refuses a state directory that someone else could have planted or can write into.
bool safe_dir(const fs::path& dir) {
  struct stat st{};
  if (::lstat(dir.c_str(), &st) != 0) {
    if (errno != ENOENT) return false;
    if (::mkdir(dir.c_str(), 0700) != 0 && errno != EEXIST) return false;
    if (::lstat(dir.c_str(), &st) != 0) return false;
  }
  return S_ISDIR(st.st_mode) && st.st_uid == ::geteuid() && (st.st_mode & 077) == 0;
}

json knobs_to_json(const Knobs& k) {
  return json{{"rootDomain", k.root_domain},
              {"openStatus", k.open_status},
              {"callStatus", k.call_status},
              {"refuseAssertions", k.refuse_assertions},
              {"assertionsByProcessStatus", k.assertions_by_process_status},
              {"assertionsByProcessEmpty", k.assertions_by_process_empty},
              {"powerSource", k.power_source ? json(*k.power_source) : json(nullptr)}};
}

Knobs knobs_from_json(const json& j) {
  Knobs k;
  if (!j.is_object()) return k;
  k.root_domain = j.value("rootDomain", k.root_domain);
  k.open_status = j.value("openStatus", k.open_status);
  k.call_status = j.value("callStatus", k.call_status);
  k.refuse_assertions = j.value("refuseAssertions", k.refuse_assertions);
  k.assertions_by_process_status = j.value("assertionsByProcessStatus", k.assertions_by_process_status);
  k.assertions_by_process_empty = j.value("assertionsByProcessEmpty", k.assertions_by_process_empty);
  if (auto it = j.find("powerSource"); it != j.end()) {
    k.power_source = it->is_string() ? std::optional<std::string>(it->get<std::string>()) : std::nullopt;
  }
  return k;
}

// One locked read-modify-write of the shared state. `change` returns whether it changed the
// state; the file is rewritten when it did or when dead owners were dropped.
template <typename F>
bool with_state(F&& change) {
  fs::path dir = state_dir();
  if (!safe_dir(dir)) return false;
  int lock = ::open((dir / "power.lock").c_str(), O_RDWR | O_CREAT | O_CLOEXEC | O_NOFOLLOW, 0600);
  if (lock < 0) return false;
  while (::flock(lock, LOCK_EX) != 0) {
    if (errno != EINTR) {
      ::close(lock);
      return false;
    }
  }

  fs::path file = dir / "power.json";
  json state = json::object();
  {
    std::ifstream in(file, std::ios::binary);
    if (in) {
      const std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
      // The parser would stop at a NUL and take what stands before it; a file holding one is as
      // unreadable as any other that is not one JSON value.
      if (text.find('\0') == std::string::npos) state = json::parse(text, nullptr, /*allow_exceptions=*/false);
      if (!state.is_object()) state = json::object();
    }
  }
  if (!state.contains("assertions") || !state["assertions"].is_array()) state["assertions"] = json::array();

  bool dirty = false;
  json live = json::array();
  for (auto& assertion : state["assertions"]) {
    if (owner_alive(assertion)) {
      live.push_back(std::move(assertion));
    } else {
      dirty = true;
    }
  }
  state["assertions"] = std::move(live);

  bool changed = false;
  try {
    changed = change(state);
  } catch (...) {
    changed = false;
  }

  bool ok = true;
  if (changed || dirty) {
    fs::path temp = dir / ("power.json." + std::to_string(::getpid()) + ".tmp");
    std::string text = state.dump();
    int out = ::open(temp.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC | O_NOFOLLOW, 0600);
    ok = out >= 0;
    const char* data = text.data();
    std::size_t left = text.size();
    while (ok && left > 0) {
      ssize_t n = ::write(out, data, left);
      if (n < 0 && errno == EINTR) continue;
      if (n <= 0) {
        ok = false;
        break;
      }
      data += n;
      left -= static_cast<std::size_t>(n);
    }
    if (out >= 0) ::close(out);
    ok = ok && ::rename(temp.c_str(), file.c_str()) == 0;
    if (!ok) ::unlink(temp.c_str());
  }
  ::close(lock);
  return ok;
}

// A change that was made in memory but could not be written out did not happen.
Status unsaved(Status status) { return status == SUCCESS ? ERROR : status; }

Knobs knobs_of(const json& state) { return knobs_from_json(state.value("knobs", json::object())); }

// Connections are per process, as user clients are per task. Never destroyed, so a thread that
// runs during exit still finds them.
struct Connections {
  std::mutex mutex;
  std::set<Connect> open;
  Connect next = 1;
};

Connections& connections() {
  static auto* c = new Connections();
  return *c;
}

json assertion_properties(std::string_view type, std::int32_t level, std::string_view name) {
  return json{{std::string(KEY_TYPE), type}, {std::string(KEY_NAME), name}, {std::string(KEY_LEVEL), level}};
}

}  // namespace

fs::path state_dir() {
  if (const char* dir = std::getenv("MORVI_SIM_STATE_DIR"); dir && *dir) return fs::path(dir);
  if (const char* runtime = std::getenv("XDG_RUNTIME_DIR"); runtime && *runtime) {
    return fs::path(runtime) / "morvi-sim";
  }
  return fs::path("/tmp") / ("morvi-sim-" + std::to_string(::geteuid()));
}

Status assertion_create_with_properties(const json& properties, AssertionId* id) {
  if (id == nullptr || !properties.is_object()) return BAD_ARGUMENT;
  auto type = properties.find(KEY_TYPE);
  auto name = properties.find(KEY_NAME);
  if (type == properties.end() || !type->is_string() || type->get<std::string>().empty()) return BAD_ARGUMENT;
  if (name == properties.end() || !name->is_string()) return BAD_ARGUMENT;
  Status status = ERROR;
  const bool saved = with_state([&](json& state) {
    if (knobs_of(state).refuse_assertions) {
      status = NOT_PERMITTED;
      return false;
    }
    AssertionId next = state.value("nextId", AssertionId{1});
    if (next == 0) next = 1;
    json props = properties;
    if (!props.contains(KEY_LEVEL)) props[std::string(KEY_LEVEL)] = LEVEL_ON;
    props[std::string(KEY_PID)] = ::getpid();
    props[std::string(KEY_ID)] = next;
    state["assertions"].push_back(
        json{{"id", next}, {"pid", ::getpid()}, {"start", own_start_time()}, {"props", std::move(props)}});
    state["nextId"] = next + 1;
    *id = next;
    status = SUCCESS;
    return true;
  });
  return saved ? status : unsaved(status);
}

Status assertion_create_with_name(std::string_view type, std::int32_t level, std::string_view name,
                                  AssertionId* id) {
  return assertion_create_with_properties(assertion_properties(type, level, name), id);
}

Status assertion_release(AssertionId id) {
  Status status = ERROR;
  const bool saved = with_state([&](json& state) {
    auto& list = state["assertions"];
    for (auto it = list.begin(); it != list.end(); ++it) {
      if (it->value("id", AssertionId{0}) == id && it->value("pid", 0L) == ::getpid()) {
        list.erase(it);
        status = SUCCESS;
        return true;
      }
    }
    status = NOT_FOUND;
    return false;
  });
  return saved ? status : unsaved(status);
}

Status copy_assertions_by_process(std::optional<json>* out) {
  if (out == nullptr) return BAD_ARGUMENT;
  out->reset();
  Status status = ERROR;
  with_state([&](json& state) {
    Knobs k = knobs_of(state);
    if (k.assertions_by_process_status != SUCCESS) {
      status = k.assertions_by_process_status;
      return false;
    }
    status = SUCCESS;
    if (k.assertions_by_process_empty) return false;
    json by_pid = json::object();
    for (const auto& assertion : state["assertions"]) {
      auto key = std::to_string(assertion.value("pid", 0L));
      if (!by_pid.contains(key)) by_pid[key] = json::array();
      by_pid[key].push_back(assertion.value("props", json::object()));
    }
    *out = std::move(by_pid);
    return false;
  });
  return status;
}

Service service_matching(std::string_view class_name) {
  if (class_name != ROOT_DOMAIN) return 0;
  Service found = 0;
  with_state([&](json& state) {
    if (knobs_of(state).root_domain) found = ROOT_DOMAIN_SERVICE;
    return false;
  });
  return found;
}

void object_release(Service) {}

Status service_open(Service service, std::uint32_t type, Connect* connect) {
  if (connect == nullptr || service != ROOT_DOMAIN_SERVICE || type != 0) return BAD_ARGUMENT;
  Status status = ERROR;
  with_state([&](json& state) {
    status = knobs_of(state).open_status;
    return false;
  });
  if (status != SUCCESS) return status;
  auto& c = connections();
  std::lock_guard lock(c.mutex);
  *connect = c.next++;
  c.open.insert(*connect);
  return SUCCESS;
}

Status service_close(Connect connect) {
  auto& c = connections();
  std::lock_guard lock(c.mutex);
  return c.open.erase(connect) ? SUCCESS : BAD_ARGUMENT;
}

Status connect_call_scalar_method(Connect connect, std::uint32_t selector, std::span<const std::uint64_t> input) {
  {
    auto& c = connections();
    std::lock_guard lock(c.mutex);
    if (!c.open.contains(connect)) return BAD_ARGUMENT;
  }
  if (selector != SET_CLAMSHELL_SLEEP_STATE) return UNSUPPORTED;
  if (input.size() != 1) return BAD_ARGUMENT;
  Status status = ERROR;
  const bool saved = with_state([&](json& state) {
    status = knobs_of(state).call_status;
    if (status != SUCCESS) return false;
    state["clamshellSleepDisabled"] = input[0] != 0;
    return true;
  });
  return saved ? status : unsaved(status);
}

std::optional<json> copy_power_sources_info() {
  std::optional<json> info;
  with_state([&](json& state) {
    if (auto source = knobs_of(state).power_source) info = json{{"providing", *source}};
    return false;
  });
  return info;
}

std::optional<std::string> providing_power_source_type(const json& info) {
  if (!info.is_object()) return std::nullopt;
  auto it = info.find("providing");
  if (it == info.end() || !it->is_string()) return std::nullopt;
  return it->get<std::string>();
}

bool clamshell_sleep_disabled() {
  bool disabled = false;
  with_state([&](json& state) {
    disabled = state.value("clamshellSleepDisabled", false);
    return false;
  });
  return disabled;
}

Knobs knobs() {
  Knobs k;
  with_state([&](json& state) {
    k = knobs_of(state);
    return false;
  });
  return k;
}

void set_knobs(const Knobs& k) {
  with_state([&](json& state) {
    state["knobs"] = knobs_to_json(k);
    return true;
  });
}

void reset() {
  with_state([&](json& state) {
    state = json{{"assertions", json::array()}};
    return true;
  });
}

}  // namespace platform::power
