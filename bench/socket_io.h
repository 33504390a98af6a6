// Whole reads and writes on a blocking socket, for the benchmarks' own clients.
#pragma once

#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <cstddef>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <mutex>
#include <string>
#include <vector>

namespace bench {

namespace detail {
inline std::mutex private_dirs_lock;
inline std::vector<std::string> private_dirs;
}  // namespace detail

// A fresh owner-only folder for a benchmark's socket. The programs leave with _exit while their
// servers still run, so they call remove_private_dirs() first: nothing stays behind in /tmp.
inline std::string private_dir() {
  std::string dir = (std::filesystem::temp_directory_path() / "morvi-bench-XXXXXX").string();
  if (::mkdtemp(dir.data()) == nullptr) std::abort();
  std::lock_guard lock(detail::private_dirs_lock);
  detail::private_dirs.push_back(dir);
  return dir;
}

inline void remove_private_dirs() {
  std::lock_guard lock(detail::private_dirs_lock);
  for (const auto& dir : detail::private_dirs) {
    std::error_code ignored;
    std::filesystem::remove_all(dir, ignored);
  }
  detail::private_dirs.clear();
}

// False when the peer closed or the read failed before `n` bytes came.
inline bool read_exact(int fd, char* out, std::size_t n) {
  std::size_t done = 0;
  while (done < n) {
    const ssize_t got = ::read(fd, out + done, n - done);
    if (got <= 0) return false;
    done += static_cast<std::size_t>(got);
  }
  return true;
}

inline bool write_all(int fd, const std::string& bytes) {
  std::size_t done = 0;
  while (done < bytes.size()) {
    const ssize_t n = ::send(fd, bytes.data() + done, bytes.size() - done, MSG_NOSIGNAL);
    if (n <= 0) return false;
    done += static_cast<std::size_t>(n);
  }
  return true;
}

// A connected stream socket to the Unix socket at `path`, or -1 when it cannot connect.
inline int connect_or_none(const std::string& path) {
  const int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_un addr{};
  addr.sun_family = AF_UNIX;
  std::strncpy(addr.sun_path, path.c_str(), sizeof(addr.sun_path) - 1);
  if (::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof(addr)) != 0) {
    ::close(fd);
    return -1;
  }
  return fd;
}

// The same, but it aborts when it cannot connect, as a benchmark cannot go on without its server.
inline int connect_to(const std::string& path) {
  const int fd = connect_or_none(path);
  if (fd < 0) std::abort();
  return fd;
}

}  // namespace bench
