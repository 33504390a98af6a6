#include "ipc/socket.h"

#include <cerrno>
#include <climits>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <fmt/format.h>

namespace ipc {
namespace {

namespace fs = std::filesystem;

std::string os_error(int err) { return std::strerror(err); }

// The parent of the path with "." and ".." resolved lexically. A status read of "link/." or
// "link/x/.." follows the link to the directory behind it, so "link/./s" or "link/x/../s" would
// pass where "link/s" does not; spelled out, the parent is the link itself.
fs::path parent_of(const fs::path& path) {
  fs::path parent = path.parent_path().lexically_normal();
  // "link/x/.." becomes "link/", whose trailing separator would make the status read follow the link.
  if (!parent.has_filename() && parent.has_relative_path()) parent = parent.parent_path();
  if (parent.empty()) parent = ".";
  return parent;
}

}  // namespace

Result<Socket> Socket::bind(const std::string& requested) {
  const fs::path path(requested);
  const fs::path parent = parent_of(path);

  struct stat st {};
  if (::lstat(parent.c_str(), &st) != 0) {
    return fail(error::Code::Internal, fmt::format("Socket parent inspection failed: {}", os_error(errno)));
  }
  if (!S_ISDIR(st.st_mode) || (st.st_mode & 0777) != 0700 || st.st_uid != ::geteuid()) {
    return fail(error::Code::BadParams, "Socket parent must be an existing owner-only directory owned by this user");
  }
  const fs::path name = path.filename();
  if (name.empty() || name == "." || name == "..") {
    return fail(error::Code::BadParams, "Socket path requires a file name");
  }
  char resolved[PATH_MAX];
  if (::realpath(parent.c_str(), resolved) == nullptr) {
    return fail(error::Code::Internal, fmt::format("Socket parent resolution failed: {}", os_error(errno)));
  }
  // The folder the system reaches by the path as given must be that same folder: a ".." after a
  // link, a missing folder or a file would otherwise serve where the given path does not lead.
  if (!path.parent_path().empty()) {
    char reached[PATH_MAX];
    if (::realpath(path.parent_path().c_str(), reached) == nullptr || std::strcmp(reached, resolved) != 0) {
      return fail(error::Code::BadParams, "Socket parent must be an existing owner-only directory owned by this user");
    }
  }
  const fs::path target = fs::path(resolved) / name;

  if (::lstat(target.c_str(), &st) == 0) {
    return fail(error::Code::BadParams, "Socket path already exists; refusing to replace it");
  }
  if (errno != ENOENT) {
    return fail(error::Code::Internal, fmt::format("Socket path inspection failed: {}", os_error(errno)));
  }

  sockaddr_un addr{};
  addr.sun_family = AF_UNIX;
  const std::string& text = target.native();
  if (text.size() >= sizeof(addr.sun_path)) {
    return fail(error::Code::Internal, fmt::format("Socket bind failed: {}", os_error(ENAMETOOLONG)));
  }
  std::memcpy(addr.sun_path, text.c_str(), text.size() + 1);

  const int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return fail(error::Code::Internal, fmt::format("Socket bind failed: {}", os_error(errno)));
  if (::bind(fd, reinterpret_cast<const sockaddr*>(&addr), sizeof(addr)) != 0 || ::listen(fd, SOMAXCONN) != 0) {
    const int err = errno;
    ::close(fd);
    return fail(error::Code::Internal, fmt::format("Socket bind failed: {}", os_error(err)));
  }

  if (::lstat(target.c_str(), &st) != 0) {
    const int err = errno;
    // Its identity is unknown, so the file is left where it is.
    ::close(fd);
    return fail(error::Code::Internal, fmt::format("Bound socket inspection failed: {}", os_error(err)));
  }
  Socket socket;
  socket.path_ = target;
  socket.dev_ = static_cast<std::int64_t>(st.st_dev);
  socket.ino_ = static_cast<std::uint64_t>(st.st_ino);
  socket.fd_ = fd;

  if (::chmod(target.c_str(), 0600) != 0) {
    return fail(error::Code::Internal, fmt::format("Socket permission restriction failed: {}", os_error(errno)));
  }
  const int flags = ::fcntl(fd, F_GETFL);
  if (flags < 0 || ::fcntl(fd, F_SETFL, flags | O_NONBLOCK) != 0) {
    return fail(error::Code::Internal, fmt::format("Socket nonblocking setup failed: {}", os_error(errno)));
  }
  return socket;
}

Socket::Socket(Socket&& other) noexcept
    : path_(std::move(other.path_)), dev_(other.dev_), ino_(other.ino_), fd_(other.fd_) {
  other.fd_ = -1;
  other.path_.clear();
}

Socket& Socket::operator=(Socket&& other) noexcept {
  if (this != &other) {
    drop();
    path_ = std::move(other.path_);
    dev_ = other.dev_;
    ino_ = other.ino_;
    fd_ = other.fd_;
    other.fd_ = -1;
    other.path_.clear();
  }
  return *this;
}

Socket::~Socket() { drop(); }

void Socket::drop() {
  if (fd_ < 0) return;
  struct stat st {};
  if (::lstat(path_.c_str(), &st) == 0 && static_cast<std::int64_t>(st.st_dev) == dev_ &&
      static_cast<std::uint64_t>(st.st_ino) == ino_) {
    ::unlink(path_.c_str());
  }
  ::close(fd_);
  fd_ = -1;
}

}  // namespace ipc
