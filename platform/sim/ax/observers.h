// The simulated accessibility's observers, shared by the files of this folder: who listens for
// what, and the delivery of posted notifications to them.
#pragma once

#include <sys/types.h>

#include <set>
#include <span>
#include <string>

#include "platform/ax.h"

namespace platform::sim::ax::detail {

struct Posted {
  pid_t pid = 0;
  Token token = 0;
  std::string name;
};

// Queues each notification on every observer registered for it and wakes their sources.
void deliver(std::span<const Posted> posted);
// The pids some observer has at least one notification registered for.
std::set<pid_t> watched_pids();
// Starts comparing the world before and after each change (once; observers need it).
void start_notifier();
// An observer now listens to the application: what is compared for it alone (its key window) is
// taken as it stands, so the very next change can be told. Call it outside every observer's lock.
void watch(pid_t pid);

}  // namespace platform::sim::ax::detail
