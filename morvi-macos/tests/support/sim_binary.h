// The built morvi-macos binary on the default simulated desktop, with its control socket: start
// it, ask the server, and drive the desktop as the person would.
#pragma once

#include <fcntl.h>
#include <poll.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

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

// The server started with --socket and a control socket path, standard error on a pipe; `env`
// adds variables to its environment.
class SimBinary {
 public:
  SimBinary(const std::string& socket, const std::string& control,
            std::vector<std::pair<std::string, std::string>> env = {})
      : socket_(socket) {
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
      ::unsetenv("MORVI_MACOS_DEBUG");
      ::setenv("MORVI_SIM_CONTROL", control.c_str(), 1);
      for (const auto& [name, value] : env) ::setenv(name.c_str(), value.c_str(), 1);
      ::execv(argv[0], argv);
      ::_exit(127);
    }
    ::close(fds[1]);
    err_ = fds[0];
  }
  SimBinary(const SimBinary&) = delete;
  SimBinary& operator=(const SimBinary&) = delete;

  ~SimBinary() {
    if (pid_ > 0) {
      ::kill(pid_, SIGKILL);
      ::waitpid(pid_, nullptr, 0);
    }
    if (err_ >= 0) ::close(err_);
  }

  // One request; its reply header (null when the connection failed).
  nlohmann::json ask(const std::string& method, const nlohmann::json& params = nlohmann::json::object()) const {
    Client c(socket_);
    if (!c.connected()) return nullptr;
    c.send_frame(nlohmann::json{{"id", 1}, {"method", method}, {"params", params}}.dump());
    auto reply = c.read_reply();
    return reply ? nlohmann::json::parse(reply->header) : nlohmann::json(nullptr);
  }

  // Whether the server answers `status`, within a real-time safety limit.
  bool serving() const {
    using namespace std::chrono_literals;
    for (int i = 0; i < 3000; ++i) {
      if (std::filesystem::exists(std::filesystem::symlink_status(socket_)) && ask("status").contains("result")) {
        return true;
      }
      std::this_thread::sleep_for(10ms);
    }
    return false;
  }

  // Ends the server with SIGTERM and answers what it wrote on standard error.
  std::string stop_and_read_stderr() {
    using namespace std::chrono_literals;
    ::kill(pid_, SIGTERM);
    std::string out;
    char buffer[4096];
    pollfd p{err_, POLLIN, 0};
    while (::poll(&p, 1, 10'000) > 0) {
      const ssize_t n = ::read(err_, buffer, sizeof buffer);
      if (n <= 0) break;
      out.append(buffer, static_cast<std::size_t>(n));
    }
    ::waitpid(pid_, nullptr, 0);
    pid_ = -1;
    return out;
  }

 private:
  std::string socket_;
  pid_t pid_ = -1;
  int err_ = -1;
};

// A control connection: one request line out, one reply line back.
class ControlLine {
 public:
  explicit ControlLine(const std::string& path) : client_(path) {}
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
