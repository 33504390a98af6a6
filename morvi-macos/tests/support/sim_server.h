// The built morvi-macos binary on the default simulated desktop with its control socket, for
// out-of-process tests: start, ask the server, drive the desktop, stop.
#pragma once

#include <fcntl.h>
#include <poll.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <csignal>
#include <filesystem>
#include <optional>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include <nlohmann/json.hpp>

#include "support/ipc_client.h"

namespace test {

// The server started with --socket, MORVI_SIM_CONTROL and the given environment, standard error
// on a pipe. Needs MORVI_MACOS_BINARY.
class SimServer {
 public:
  SimServer(const std::string& socket, const std::string& control,
            const std::vector<std::pair<std::string, std::string>>& env = {}) {
    int fds[2];
    if (::pipe2(fds, O_CLOEXEC) != 0) return;
    std::string binary = MORVI_MACOS_BINARY;
    std::string flag = "--socket";
    std::string path = socket;
    char* argv[] = {binary.data(), flag.data(), path.data(), nullptr};
    pid_ = ::fork();
    if (pid_ == 0) {
      ::dup2(fds[1], STDERR_FILENO);
      ::unsetenv("MORVI_SIM_SCENE");
      ::setenv("MORVI_SIM_CONTROL", control.c_str(), 1);
      for (const auto& [k, v] : env) ::setenv(k.c_str(), v.c_str(), 1);
      ::execv(argv[0], argv);
      ::_exit(127);
    }
    ::close(fds[1]);
    err_ = fds[0];
  }
  SimServer(const SimServer&) = delete;
  SimServer& operator=(const SimServer&) = delete;
  ~SimServer() {
    if (pid_ > 0) {
      ::kill(pid_, SIGKILL);
      ::waitpid(pid_, nullptr, 0);
    }
    if (err_ >= 0) ::close(err_);
  }

  // Exit status after SIGTERM, within a real-time safety limit.
  std::optional<int> terminate() {
    using namespace std::chrono_literals;
    ::kill(pid_, SIGTERM);
    for (int i = 0; i < 3000; ++i) {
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
  std::string stderr_text() {
    std::string out;
    char buffer[4096];
    pollfd p{err_, POLLIN, 0};
    while (::poll(&p, 1, 5000) > 0) {
      const ssize_t n = ::read(err_, buffer, sizeof buffer);
      if (n <= 0) break;
      out.append(buffer, static_cast<std::size_t>(n));
    }
    return out;
  }

 private:
  pid_t pid_ = -1;
  int err_ = -1;
};

// One request on a connection of its own; the reply header, or null when none came.
inline nlohmann::json ask(const std::string& socket, const std::string& method,
                          const nlohmann::json& params = nlohmann::json::object()) {
  Client c(socket);
  if (!c.connected()) return nullptr;
  c.send_frame(nlohmann::json{{"id", 1}, {"method", method}, {"params", params}}.dump());
  auto reply = c.read_reply();
  return reply ? nlohmann::json::parse(reply->header) : nlohmann::json(nullptr);
}

// Whether the server answers `status` within a real-time safety limit.
inline bool serving(const std::string& socket) {
  using namespace std::chrono_literals;
  for (int i = 0; i < 3000; ++i) {
    if (std::filesystem::exists(std::filesystem::symlink_status(socket)) && ask(socket, "status").contains("result"))
      return true;
    std::this_thread::sleep_for(10ms);
  }
  return false;
}

// A control connection: one request line out, one reply line back.
class Control {
 public:
  explicit Control(const std::string& path) : client_(path) {}
  bool connected() const { return client_.connected(); }

  nlohmann::json ask(const nlohmann::json& request) {
    client_.send_raw(request.dump() + "\n");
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
  // The "ok" member, or null when the reply was an error.
  nlohmann::json ok(const nlohmann::json& request) { return ask(request).value("ok", nlohmann::json()); }

 private:
  Client client_;
  std::string buffer_;
};

}  // namespace test
