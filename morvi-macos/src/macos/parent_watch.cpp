#include "macos/parent_watch.h"

#include <cerrno>
#include <fcntl.h>
#include <poll.h>
#include <sys/syscall.h>
#include <unistd.h>

#include "macos/cursor.h"
#include "macos/keep_awake.h"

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
  const int fd = static_cast<int>(::syscall(SYS_pidfd_open, parent, 0));
  bool exited = false;
  if (fd >= 0) {
    pollfd p{fd, POLLIN, 0};
    int n;
    do {
      n = ::poll(&p, 1, -1);
    } while (n < 0 && errno == EINTR);
    exited = n > 0;
    ::close(fd);
  }
  if (!exited && ::getppid() == parent) return;  // the exit cannot be watched
  parent_gone();
}

}  // namespace macos
