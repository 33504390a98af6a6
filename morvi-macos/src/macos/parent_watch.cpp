#include "macos/parent_watch.h"

#include <fcntl.h>
#include <unistd.h>

#include "macos/keep_awake.h"
#include "macos/presence/cursor.h"
#include "platform/process.h"

namespace macos {

void parent_gone() {
  // The host is gone and nobody reads standard error any more; writing to a dead pipe must not
  // fail every later diagnostic.
  const int null = ::open("/dev/null", O_WRONLY | O_CLOEXEC);
  if (null >= 0) {
    ::dup2(null, STDERR_FILENO);
    ::close(null);
  }
  cursor::send(cursor::End{});
  keep_awake::release_display();
}

void watch_parent(pid_t parent) {
  const auto seen = platform::process::wait_for_exit(parent);
  // Without an event, the exit could not be watched unless the parent is gone all the same.
  if (seen != platform::process::ExitWait::Exited && !platform::process::parent_gone(parent)) return;
  parent_gone();
}

}  // namespace macos
