// Reacts when the host that started the server exits: standard error falls silent, every agent
// cursor ends, the display hold is released, and the server goes on serving.
#pragma once

#include <sys/types.h>

namespace macos {

// Body of the parent-watch thread. Waits without a time limit for `parent` to exit; when its exit
// cannot be watched, ends silently.
void watch_parent(pid_t parent);

// What the watch does once the parent is gone.
void parent_gone();

}  // namespace macos
