// The control socket's listener: binding, and one thread that serves every connection with poll(),
// reading request lines and writing reply lines in order.
#include "platform/sim_control.h"

#include <fcntl.h>
#include <poll.h>
#include <pthread.h>
#include <sys/eventfd.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <fmt/format.h>

#include "person.h"

#include <cerrno>
#include <climits>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <list>
#include <thread>
#include <vector>

namespace platform::sim::control {
namespace {

// More connections than tests or demos ever open; a further one is told so and closed, so that
// a runaway client cannot use up the process's descriptors.
constexpr std::size_t MAX_CONNECTIONS = 64;
// A client that stops reading its replies stops being read and answered once this much waits for it.
constexpr std::size_t MAX_PENDING_OUTPUT = 8 * 1024 * 1024;

std::string os_error(int err) { return std::strerror(err); }

struct Connection {
  int fd = -1;
  std::string in;        // bytes of the line being read
  std::string out;       // reply bytes not yet written
  bool skipping = false;  // inside a line too long, answered already, waiting for its newline
  bool closing = false;   // write what is left, then close
  bool held = false;      // complete lines wait in `in` until the replies owed fall under the bound
};

}  // namespace

struct Listener::State {
  std::string path;
  dev_t dev = 0;
  ino_t ino = 0;
  int fd = -1;
  int wake = -1;  // eventfd: written once at shutdown
  WaitStop waits;  // a person's wait in progress ends when the listener is dropped
  std::thread thread;

  ~State() {
    if (fd >= 0) {
      struct stat st {};
      if (::lstat(path.c_str(), &st) == 0 && st.st_dev == dev && st.st_ino == ino) ::unlink(path.c_str());
      ::close(fd);
    }
    if (wake >= 0) ::close(wake);
  }

  void serve();
};

namespace {

// Answers the complete lines read, but only while the replies owed stay under the bound: the
// rest waits in `in` until the peer has read enough, so a peer that never reads costs bounded memory.
void take_lines(Connection& c) {
  std::size_t start = 0;
  while (c.out.size() < MAX_PENDING_OUTPUT) {
    const auto nl = c.in.find('\n', start);
    if (nl == std::string::npos) break;
    if (c.skipping) {
      c.skipping = false;
    } else {
      std::string_view line(c.in.data() + start, nl - start);
      if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
      c.out += answer(line);
      c.out += '\n';
    }
    start = nl + 1;
  }
  c.in.erase(0, start);
  c.held = c.out.size() >= MAX_PENDING_OUTPUT && c.in.find('\n') != std::string::npos;
  // Lines held back keep reading paused, so only an unfinished line can grow past the bound.
  if (c.in.size() > MAX_LINE && !c.held) {
    if (!c.skipping) {
      c.out += R"({"error":"The request line is longer than 1 MiB; it is skipped up to its end."})"
               "\n";
      c.skipping = true;
    }
    c.in.clear();
  }
}

// Reads what is there; false once the connection failed. At the end of the peer's requests the
// replies still owed are written before the connection closes (a half-closed peer reads them).
bool read_some(Connection& c) {
  char buffer[64 * 1024];
  while (!c.closing && c.out.size() < MAX_PENDING_OUTPUT) {
    const ssize_t n = ::read(c.fd, buffer, sizeof buffer);
    if (n > 0) {
      c.in.append(buffer, static_cast<std::size_t>(n));
      take_lines(c);
      continue;
    }
    if (n == 0) {
      // A line cut off by the end is no request.
      c.closing = true;
      return true;
    }
    if (errno == EINTR) continue;
    return errno == EAGAIN || errno == EWOULDBLOCK;
  }
  return true;
}

// Writes what it can; false once the peer is gone.
bool write_some(Connection& c) {
  while (!c.out.empty()) {
    const ssize_t n = ::send(c.fd, c.out.data(), c.out.size(), MSG_NOSIGNAL);
    if (n > 0) {
      c.out.erase(0, static_cast<std::size_t>(n));
      continue;
    }
    if (n < 0 && errno == EINTR) continue;
    return n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK);
  }
  return true;
}

}  // namespace

void Listener::State::serve() {
  heed_on_this_thread(&waits);
  std::list<Connection> connections;
  std::vector<pollfd> fds;
  while (true) {
    fds.clear();
    fds.push_back({wake, POLLIN, 0});
    fds.push_back({fd, POLLIN, 0});
    for (auto& c : connections) {
      short events = 0;
      if (!c.closing && c.out.size() < MAX_PENDING_OUTPUT) events |= POLLIN;
      if (!c.out.empty()) events |= POLLOUT;
      fds.push_back({c.fd, events, 0});
    }
    if (::poll(fds.data(), fds.size(), -1) < 0) {
      if (errno == EINTR) continue;
      std::fprintf(stderr, "morvi: the control socket stops serving: %s\n", os_error(errno).c_str());
      break;
    }
    if (fds[0].revents != 0) break;

    std::size_t i = 2;
    for (auto it = connections.begin(); it != connections.end(); ++i) {
      auto& c = *it;
      const short re = fds[i].revents;
      bool alive = true;
      if (re & (POLLIN | POLLHUP | POLLERR)) alive = read_some(c) && !(re & POLLERR);
      if (alive && !c.out.empty()) alive = write_some(c);
      // Lines held back for the bound are answered once their replies fit; either none is left
      // afterwards or replies wait, and POLLOUT brings the thread back.
      if (alive && c.held && c.out.size() < MAX_PENDING_OUTPUT) {
        take_lines(c);
        alive = write_some(c);
      }
      if (!alive || (c.closing && c.out.empty())) {
        ::close(c.fd);
        it = connections.erase(it);
      } else {
        ++it;
      }
    }

    if (fds[1].revents & POLLIN) {
      while (true) {
        const int client = ::accept4(fd, nullptr, nullptr, SOCK_CLOEXEC | SOCK_NONBLOCK);
        if (client < 0) break;
        Connection c;
        c.fd = client;
        if (connections.size() >= MAX_CONNECTIONS) {
          c.out = R"({"error":"Too many control connections are open; close one and try again."})"
                  "\n";
          c.closing = true;
        }
        connections.push_back(std::move(c));
      }
    }
  }
  for (auto& c : connections) ::close(c.fd);
}

std::expected<std::unique_ptr<Listener>, std::string> Listener::start(const std::string& requested) {
  namespace fs = std::filesystem;
  using std::unexpected;
  const fs::path path(requested);
  fs::path parent = path.parent_path();
  if (parent.empty()) parent = ".";

  struct stat st {};
  if (::lstat(parent.c_str(), &st) != 0) {
    return unexpected(fmt::format("its folder {} cannot be inspected: {}", parent.string(), os_error(errno)));
  }
  if (!S_ISDIR(st.st_mode) || (st.st_mode & 0777) != 0700 || st.st_uid != ::geteuid()) {
    return unexpected(fmt::format("its folder {} must be an existing owner-only directory owned by this user",
                                  parent.string()));
  }
  const fs::path name = path.filename();
  if (name.empty() || name == "." || name == "..") return unexpected(std::string("the path names no file"));
  char resolved[PATH_MAX];
  if (::realpath(parent.c_str(), resolved) == nullptr) {
    return unexpected(fmt::format("its folder {} cannot be resolved: {}", parent.string(), os_error(errno)));
  }
  const fs::path target = fs::path(resolved) / name;
  if (::lstat(target.c_str(), &st) == 0) {
    return unexpected(fmt::format("{} already exists; refusing to replace it", target.string()));
  }
  if (errno != ENOENT) return unexpected(fmt::format("{} cannot be inspected: {}", target.string(), os_error(errno)));

  sockaddr_un addr{};
  addr.sun_family = AF_UNIX;
  const std::string& text = target.native();
  if (text.size() >= sizeof(addr.sun_path)) return unexpected(fmt::format("{} is too long", text));
  std::memcpy(addr.sun_path, text.c_str(), text.size() + 1);

  auto state = std::make_unique<State>();
  state->path = text;
  const int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
  if (fd < 0) return unexpected(fmt::format("no socket: {}", os_error(errno)));
  if (::bind(fd, reinterpret_cast<const sockaddr*>(&addr), sizeof addr) != 0) {
    const int err = errno;
    ::close(fd);
    return unexpected(fmt::format("{} cannot be bound: {}", text, os_error(err)));
  }
  if (::lstat(text.c_str(), &st) != 0) {
    const int err = errno;
    // Its identity is unknown, so the file is left where it is.
    ::close(fd);
    return unexpected(fmt::format("the bound {} cannot be inspected: {}", text, os_error(err)));
  }
  // From here on the state owns the file and removes it on every failure.
  state->fd = fd;
  state->dev = st.st_dev;
  state->ino = st.st_ino;
  if (::chmod(text.c_str(), 0600) != 0) return unexpected(fmt::format("{} cannot be made private: {}", text, os_error(errno)));
  if (::listen(fd, SOMAXCONN) != 0) return unexpected(fmt::format("{} cannot listen: {}", text, os_error(errno)));
  state->wake = ::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
  if (state->wake < 0) return unexpected(fmt::format("no wake-up descriptor: {}", os_error(errno)));

  try {
    State* s = state.get();
    state->thread = std::thread([s] {
      pthread_setname_np(pthread_self(), "morvi-sim-ctl");  // at most 15 characters
      try {
        s->serve();
      } catch (const std::exception& e) {
        std::fprintf(stderr, "morvi: the control socket stops serving: %s\n", e.what());
      } catch (...) {
        std::fprintf(stderr, "morvi: the control socket stops serving\n");
      }
    });
  } catch (const std::system_error& e) {
    return unexpected(fmt::format("its thread cannot start: {}", e.code().message()));
  }
  return std::unique_ptr<Listener>(new Listener(std::move(state)));
}

Listener::Listener(std::unique_ptr<State> state) : state_(std::move(state)) {}

Listener::~Listener() {
  state_->waits.stop();
  const std::uint64_t one = 1;
  if (::write(state_->wake, &one, sizeof one) < 0) {
    // An eventfd write fails only on overflow, which one write cannot reach.
  }
  if (state_->thread.joinable()) state_->thread.join();
}

const std::string& Listener::path() const { return state_->path; }

std::expected<std::unique_ptr<Listener>, std::string> start_from_environment() {
  const char* path = std::getenv(ENV);
  if (path == nullptr || *path == '\0') return nullptr;
  return Listener::start(path);
}

}  // namespace platform::sim::control
