// Processes: the system version, start times, signals and the process-exit watch.
//
// Simulated processes (pids from platform::world::SIM_PID_BASE up) are answered from the
// simulated world and never reach a real system call; every other pid is a real process of
// this machine. Fault names (platform/faults.h): "start_time", "bsd_info", "region_info", "signal",
// "wait_for_exit".
#pragma once

#include <sys/types.h>

#include <cstdint>
#include <expected>
#include <string>

#include "platform/types.h"

namespace platform::process {

// The operating system's version (the simulated Mac's).
OsVersion os_version();

bool is_simulated(pid_t pid);

// When the process started, in milliseconds since the Unix epoch; the error is an errno
// (ESRCH for no such process). Guards against a pid that was reused.
std::expected<std::int64_t, int> start_time_ms(pid_t pid);

// A process's BSD information record (proc_pidinfo with PROC_PIDTBSDINFO), of which only the
// start time is kept. Only simulated processes have one here: for any other pid (this machine's
// processes, this one included) the call fails as for a process that is gone. `bytes` is what the call returned: BSD_INFO_BYTES for the whole record, less
// (0 included) when it failed or came back short, as it does for a process that is gone; the start
// fields are then 0. The start fields are unsigned as the record holds them: a simulated process
// whose start time lies before the epoch reports seconds that read back negative.
// Fault "bsd_info": the fault's status is what the call returns (0 or less: failed; 1 to 135: a
// short record).
inline constexpr int BSD_INFO_BYTES = 136;
struct BsdInfo {
  int bytes = 0;
  std::uint64_t start_seconds = 0;       // pbi_start_tvsec
  std::uint64_t start_microseconds = 0;  // pbi_start_tvusec
};
BsdInfo bsd_info(pid_t pid);

// One memory region of a process (proc_pidinfo with PROC_PIDREGIONPATHINFO): the first region
// that holds `address` or lies above it. `bytes` is what the call returned: REGION_PATH_INFO_BYTES
// for the whole record, less (0 included) when the process cannot be read, is gone, or has no
// region at or above the address; the other fields are then empty. `path` holds the bytes of the
// region's file path up to its first NUL, unchecked (it need not be UTF-8); empty for anonymous
// memory. Only simulated processes answer; any other pid reads as gone.
// Fault "region_info": the fault's status is what the call returns (0 or less: failed; 1 to 1271:
// a short record).
inline constexpr int REGION_PATH_INFO_BYTES = 1272;
struct RegionInfo {
  int bytes = 0;
  std::uint64_t address = 0;
  std::uint64_t size = 0;
  std::string path;
};
RegionInfo region_info(pid_t pid, std::uint64_t address);

// Sends `sig`; 0 on success, else an errno. Signal 0 only checks that the process exists.
// A simulated process ends on SIGTERM (unless it ignores it: world::Process::ignores_sigterm),
// SIGINT, SIGHUP, SIGQUIT and SIGKILL.
int send_signal(pid_t pid, int sig);

// Readies the process's allocator for a server that runs all day beside bursts of frame-sized
// blocks made and freed on many threads (capture frames, pictures being encoded): such a block goes
// back to the system when it is freed, instead of staying with the allocator after the load that
// made it has passed. Called once, as the server mode starts, before it starts threads.
void prepare_allocator_for_serving();

pid_t self();
pid_t parent();
// Whether the process that was our parent at start-up has gone. Compared with the pid we
// started with: with a subreaper the new parent is not pid 1.
bool parent_gone(pid_t original_parent);

enum class ExitWait {
  Exited,       // the exit was seen
  Failed,       // the watch could not be set up (the process may be gone already) or failed
  Unavailable,  // no watch can be made at all (out of descriptors, no kernel support)
};
// Blocks without a time limit until `pid` exits (a pidfd on this machine; a kernel event queue
// on the platform). For a simulated pid the fault is checked after the watch is in place.
ExitWait wait_for_exit(pid_t pid);

}  // namespace platform::process
