// The built morvi-macos binary on the default simulated desktop, with its control socket: start
// it, ask the server, read what it wrote on standard error, and drive the desktop as the person
// would. Needs MORVI_MACOS_BINARY.
#pragma once

#include <fcntl.h>
#include <poll.h>
#include <sys/prctl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <chrono>
#include <csignal>
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include <nlohmann/json.hpp>

#include "support/ipc_client.h"

namespace test {

// One request over the server's socket; its reply header and bodies.
struct Answer {
  nlohmann::json header;
  std::vector<std::vector<std::uint8_t>> bodies;
};

inline Answer ask_full(const std::string& socket, const std::string& method,
                       const nlohmann::json& params = nlohmann::json::object()) {
  Client c(socket);
  if (!c.connected()) return {};
  c.send_frame(nlohmann::json{{"id", 1}, {"method", method}, {"params", params}}.dump());
  auto reply = c.read_reply();
  if (!reply) return {};
  return {nlohmann::json::parse(reply->header), std::move(reply->bodies)};
}

// One request on a connection of its own; the reply header, or null when none came.
inline nlohmann::json ask(const std::string& socket, const std::string& method,
                          const nlohmann::json& params = nlohmann::json::object()) {
  return ask_full(socket, method, params).header;
}

// Whether the server answers `status`, within a real-time safety limit.
inline bool serving(const std::string& socket) {
  using namespace std::chrono_literals;
  for (int i = 0; i < 3000; ++i) {
    if (std::filesystem::exists(std::filesystem::symlink_status(socket)) && ask(socket, "status").contains("result")) {
      return true;
    }
    std::this_thread::sleep_for(10ms);
  }
  return false;
}

// The server started with --socket and MORVI_SIM_CONTROL (and `env` added to its environment),
// standard error on a pipe that is drained as the test reads it.
class ServerBinary {
 public:
  ServerBinary(const std::string& socket, const std::string& control,
               const std::vector<std::pair<std::string, std::string>>& env = {})
      : socket_(socket) {
    int fds[2];
    if (::pipe2(fds, O_CLOEXEC) != 0) return;
    std::string binary = MORVI_MACOS_BINARY;
    std::string flag = "--socket";
    std::string path = socket;
    char* argv[] = {binary.data(), flag.data(), path.data(), nullptr};
    const pid_t parent = ::getpid();
    pid_ = ::fork();
    if (pid_ == 0) {
      // A test that dies (an abort, a timeout's SIGKILL) takes its server along, so that no
      // orphan keeps the test's output pipe open. The signal follows the thread that forked, so
      // a server is started on a thread that outlives it.
      if (::prctl(PR_SET_PDEATHSIG, SIGKILL) != 0 || ::getppid() != parent) ::_exit(127);
      ::dup2(fds[1], STDERR_FILENO);
      ::unsetenv("MORVI_SIM_SCENE");
      ::unsetenv("MORVI_MACOS_DEBUG");
      ::setenv("MORVI_SIM_CONTROL", control.c_str(), 1);
      for (const auto& [name, value] : env) ::setenv(name.c_str(), value.c_str(), 1);
      ::execv(argv[0], argv);
      ::_exit(127);
    }
    ::close(fds[1]);
    err_ = fds[0];
    ::fcntl(err_, F_SETFL, ::fcntl(err_, F_GETFL) | O_NONBLOCK);
  }
  ServerBinary(const ServerBinary&) = delete;
  ServerBinary& operator=(const ServerBinary&) = delete;
  ~ServerBinary() {
    if (pid_ > 0) {
      ::kill(pid_, SIGKILL);
      ::waitpid(pid_, nullptr, 0);
    }
    if (err_ >= 0) ::close(err_);
  }

  pid_t pid() const { return pid_; }
  nlohmann::json ask(const std::string& method, const nlohmann::json& params = nlohmann::json::object()) const {
    return test::ask(socket_, method, params);
  }
  bool serving() const { return test::serving(socket_); }

  // Standard error written so far, without waiting.
  const std::string& stderr_so_far() {
    drain();
    return err_text_;
  }

  // SIGTERM, then the exit status within a real-time safety limit (none when killed by a signal
  // or still running). Standard error is drained meanwhile so that a full pipe cannot hold the
  // server up.
  std::optional<int> terminate() {
    using namespace std::chrono_literals;
    ::kill(pid_, SIGTERM);
    for (int i = 0; i < 3000; ++i) {
      drain();
      int status = 0;
      if (::waitpid(pid_, &status, WNOHANG) == pid_) {
        pid_ = -1;
        return WIFEXITED(status) ? std::optional(WEXITSTATUS(status)) : std::nullopt;
      }
      std::this_thread::sleep_for(10ms);
    }
    return std::nullopt;
  }

  // Everything written on standard error until it closes (after terminate).
  const std::string& stderr_text() {
    pollfd p{err_, POLLIN, 0};
    while (::poll(&p, 1, 5000) > 0) {
      if (!drain()) break;
    }
    return err_text_;
  }

  std::string stop_and_read_stderr() {
    terminate();
    return stderr_text();
  }

 private:
  // Reads what the pipe holds; false once it has closed.
  bool drain() {
    char buffer[4096];
    while (true) {
      const ssize_t n = ::read(err_, buffer, sizeof buffer);
      if (n == 0) return false;
      if (n < 0) return true;
      err_text_.append(buffer, static_cast<std::size_t>(n));
    }
  }

  std::string socket_;
  pid_t pid_ = -1;
  int err_ = -1;
  std::string err_text_;
};

// A control connection: one request line out, one reply line back.
class Control {
 public:
  explicit Control(const std::string& path) : client_(path) {}
  bool connected() const { return client_.connected(); }

  nlohmann::json ask(const nlohmann::json& request) { return ask_line(request.dump()); }
  // A raw line, for requests that are not valid JSON.
  nlohmann::json ask_line(const std::string& line) {
    client_.send_raw(line + "\n");
    while (true) {
      if (auto nl = buffer_.find('\n'); nl != std::string::npos) {
        auto text = buffer_.substr(0, nl);
        buffer_.erase(0, nl + 1);
        return nlohmann::json::parse(text);
      }
      pollfd p{client_.fd(), POLLIN, 0};
      if (::poll(&p, 1, 30'000) <= 0) return nullptr;
      char chunk[65536];
      const ssize_t n = ::read(client_.fd(), chunk, sizeof chunk);
      if (n <= 0) return nullptr;
      buffer_.append(chunk, static_cast<std::size_t>(n));
    }
  }
  // The "ok" member; an error reply fails the test and gives null.
  nlohmann::json ok(const nlohmann::json& request) {
    auto reply = ask(request);
    EXPECT_TRUE(reply.contains("ok")) << request.dump() << " -> " << reply.dump();
    return reply.value("ok", nlohmann::json());
  }

 private:
  Client client_;
  std::string buffer_;
};

}  // namespace test
