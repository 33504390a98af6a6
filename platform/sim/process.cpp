// Processes: simulated ones from the world, real ones from the kernel.
#include "platform/process.h"

#include <malloc.h>
#include <poll.h>
#include <signal.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <condition_variable>
#include <fstream>
#include <limits>
#include <memory>
#include <optional>
#include <mutex>
#include <sstream>
#include <string>
#include <string_view>

#include "platform/faults.h"
#include "platform/world.h"

namespace platform::process {
namespace {

// Boot time in seconds since the epoch, from /proc/stat.
std::optional<std::int64_t> boot_time() {
  std::ifstream in("/proc/stat");
  std::string key;
  while (in >> key) {
    if (key == "btime") {
      std::int64_t t = 0;
      if (in >> t) return t;
      return std::nullopt;
    }
    in.ignore(std::numeric_limits<std::streamsize>::max(), '\n');
  }
  return std::nullopt;
}

std::expected<std::int64_t, int> real_start_time_ms(pid_t pid) {
  if (pid <= 0) return std::unexpected(ESRCH);
  std::ifstream in("/proc/" + std::to_string(pid) + "/stat");
  if (!in) return std::unexpected(ESRCH);
  std::string line;
  std::getline(in, line);
  // The command name is in parentheses and may hold spaces; the fields after it are plain.
  const auto close = line.rfind(')');
  if (close == std::string::npos) return std::unexpected(EIO);
  std::istringstream rest(line.substr(close + 1));
  std::string field;
  // Field 3 (state) is the first after the name; the start time is field 22.
  for (int i = 3; i < 22; ++i) rest >> field;
  unsigned long long ticks = 0;
  if (!(rest >> ticks)) return std::unexpected(EIO);
  const auto boot = boot_time();
  const long hz = ::sysconf(_SC_CLK_TCK);
  if (!boot || hz <= 0) return std::unexpected(EIO);
  return *boot * 1000 + static_cast<std::int64_t>(ticks * 1000 / static_cast<unsigned long long>(hz));
}

bool ends_process(int sig) {
  return sig == SIGTERM || sig == SIGINT || sig == SIGHUP || sig == SIGQUIT || sig == SIGKILL;
}

ExitWait wait_for_simulated_exit(pid_t pid) {
  struct Waiter {
    std::mutex mutex;
    std::condition_variable cv;
    bool changed = false;
  };
  auto waiter = std::make_shared<Waiter>();
  const int id = world::add_observer([waiter] {
    std::lock_guard lock(waiter->mutex);
    waiter->changed = true;
    waiter->cv.notify_all();
  });
  auto gone = [pid] {
    return world::read([&](const world::World& w) {
      auto* p = world::find_process(w, pid);
      return !p || p->terminated;
    });
  };
  const bool known = world::read([&](const world::World& w) {
    auto* p = world::find_process(w, pid);
    return p && !p->terminated;
  });
  // The fault is checked once the watch is in place, so a test can park the caller there and
  // end the process knowing the exit will be seen.
  if (!known || faults::check("wait_for_exit")) {
    world::remove_observer(id);
    return ExitWait::Failed;
  }
  for (;;) {
    if (gone()) break;
    std::unique_lock lock(waiter->mutex);
    // No limit: like the platform's watch, it waits for the exit however long it takes.
    waiter->cv.wait(lock, [&] { return waiter->changed; });
    waiter->changed = false;
  }
  world::remove_observer(id);
  return ExitWait::Exited;
}

}  // namespace

OsVersion os_version() {
  return world::read([](const world::World& w) { return w.os; });
}

bool is_simulated(pid_t pid) { return world::is_simulated_pid(pid); }

std::expected<std::int64_t, int> start_time_ms(pid_t pid) {
  if (auto status = faults::check("start_time")) return std::unexpected(*status);
  if (!is_simulated(pid)) return real_start_time_ms(pid);
  return world::read([&](const world::World& w) -> std::expected<std::int64_t, int> {
    auto* p = world::find_process(w, pid);
    if (!p || p->terminated) return std::unexpected(ESRCH);
    return p->started_ms;
  });
}

BsdInfo bsd_info(pid_t pid) {
  if (auto status = faults::check("bsd_info")) return BsdInfo{std::min(*status, BSD_INFO_BYTES - 1), 0, 0};
  // Only the simulated Mac's processes have a record: what the server decides from it (whether
  // to signal a process it is quitting, first of all) then never reaches this machine's own.
  if (!is_simulated(pid)) return BsdInfo{};
  const auto started = world::read([&](const world::World& w) -> std::optional<std::int64_t> {
    auto* p = world::find_process(w, pid);
    if (!p || p->terminated) return std::nullopt;
    return p->started_ms;
  });
  if (!started) return BsdInfo{};
  // Floor division keeps the microseconds in 0..999999, as the record has them.
  std::int64_t seconds = *started / 1000;
  std::int64_t millis = *started % 1000;
  if (millis < 0) {
    seconds -= 1;
    millis += 1000;
  }
  return BsdInfo{BSD_INFO_BYTES, static_cast<std::uint64_t>(seconds), static_cast<std::uint64_t>(millis) * 1000};
}

RegionInfo region_info(pid_t pid, std::uint64_t address) {
  if (auto status = faults::check("region_info")) return RegionInfo{std::min(*status, REGION_PATH_INFO_BYTES - 1), 0, 0, {}};
  if (!is_simulated(pid)) return RegionInfo{};
  return world::read([&](const world::World& w) -> RegionInfo {
    const auto* p = world::find_process(w, pid);
    if (!p || p->terminated || p->regions_unreadable) return RegionInfo{};
    // The first region that does not lie wholly below the address. Ends are tested without
    // adding, since a region may run to the top of the address space.
    const auto& list = p->regions;
    auto it = std::partition_point(list.begin(), list.end(), [&](const world::Region& r) {
      return address >= r.address && address - r.address >= r.size;
    });
    while (it != list.end() && it->size == 0) ++it;
    const world::Region* found = it == list.end() ? nullptr : &*it;
    if (!found) return RegionInfo{};
    // The record's path field is a NUL-terminated array of 1024 bytes.
    constexpr std::size_t path_max = 1023;
    auto path = std::string_view(found->path);
    path = path.substr(0, std::min({path.find('\0'), path.size(), path_max}));
    return RegionInfo{REGION_PATH_INFO_BYTES, found->address, found->size, std::string(path)};
  });
}

int send_signal(pid_t pid, int sig) {
  if (auto status = faults::check("signal")) return *status;
  if (!is_simulated(pid)) {
    // Never a group or "every process": those are not a single process's signal.
    if (pid <= 0) return EINVAL;
    return ::kill(pid, sig) == 0 ? 0 : errno;
  }
  if (sig < 0 || sig >= NSIG) return EINVAL;
  return world::change([&](world::World& w) {
    auto* p = world::find_process(w, pid);
    if (!p || p->terminated) return ESRCH;
    if (ends_process(sig) && !(sig == SIGTERM && p->ignores_sigterm)) world::terminate(w, pid);
    return 0;
  });
}

void prepare_allocator_for_serving() {
  // glibc raises its threshold for mapping a block apart each time such a block is freed, up to
  // 32 MiB; past that, frame-sized blocks come from the heaps of the threads that made them and
  // stay there once freed. A threshold set once stays where it is: a block from 128 KiB up is
  // mapped for itself and unmapped when freed.
  mallopt(M_MMAP_THRESHOLD, 128 * 1024);
  // Each of the server's many threads would otherwise get a heap of its own (up to eight a
  // processor), each holding on to what its smaller blocks left; two serve them as fast here.
  mallopt(M_ARENA_MAX, 2);
}

pid_t self() { return ::getpid(); }
pid_t parent() { return ::getppid(); }
bool parent_gone(pid_t original_parent) { return ::getppid() != original_parent; }

ExitWait wait_for_exit(pid_t pid) {
  if (is_simulated(pid)) return wait_for_simulated_exit(pid);
  if (faults::check("wait_for_exit")) return ExitWait::Failed;
  if (pid <= 0) return ExitWait::Failed;
  const int fd = static_cast<int>(::syscall(SYS_pidfd_open, pid, 0));
  if (fd < 0) return errno == ESRCH || errno == EINVAL ? ExitWait::Failed : ExitWait::Unavailable;
  pollfd p{fd, POLLIN, 0};
  int r = 0;
  do {
    r = ::poll(&p, 1, -1);  // no limit: the watch lasts as long as the process
  } while (r < 0 && errno == EINTR);
  ::close(fd);
  return r > 0 && (p.revents & POLLIN) ? ExitWait::Exited : ExitWait::Failed;
}

}  // namespace platform::process
