// Processes: the system version, start times, signals and the process-exit watch.
//
// Simulated processes (pids from platform::world::SIM_PID_BASE up) are answered from the
// simulated world and never reach a real system call; every other pid is a real process of
// this machine. Fault names (platform/faults.h): "start_time", "signal", "wait_for_exit".
#pragma once

#include <sys/types.h>

#include <cstdint>
#include <expected>

#include "platform/types.h"

namespace platform::process {

// The operating system's version (the simulated Mac's).
OsVersion os_version();

bool is_simulated(pid_t pid);

// When the process started, in milliseconds since the Unix epoch; the error is an errno
// (ESRCH for no such process). Guards against a pid that was reused.
std::expected<std::int64_t, int> start_time_ms(pid_t pid);

// Sends `sig`; 0 on success, else an errno. Signal 0 only checks that the process exists.
// A simulated process ends on SIGTERM, SIGINT, SIGHUP, SIGQUIT and SIGKILL.
int send_signal(pid_t pid, int sig);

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
