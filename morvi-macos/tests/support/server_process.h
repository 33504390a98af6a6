// The built morvi-macos binary run as a child on the default simulated desktop, with its control
// socket: requests over the server's socket (bodies included) and control requests beside them.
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

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "support/ipc_client.h"

namespace test {

// The server started with --socket and MORVI_SIM_CONTROL, standard error on a pipe.
class ServerProcess {
 public:
  ServerProcess(const std::string& socket, const std::string& control,
                std::vector<std::pair<std::string, std::string>> env = {}) {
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
      for (auto& [k, v] : env) ::setenv(k.c_str(), v.c_str(), 1);
      ::execv(argv[0], argv);
      ::_exit(127);
    }
    ::close(fds[1]);
    err_ = fds[0];
    ::fcntl(err_, F_SETFL, ::fcntl(err_, F_GETFL) | O_NONBLOCK);
  }
  ServerProcess(const ServerProcess&) = delete;
  ServerProcess& operator=(const ServerProcess&) = delete;
  ~ServerProcess() {
    if (pid_ > 0) {
      ::kill(pid_, SIGKILL);
      ::waitpid(pid_, nullptr, 0);
    }
    if (err_ >= 0) ::close(err_);
  }

  pid_t pid() const { return pid_; }

  // Standard error written so far (the pipe drained without waiting).
  const std::string& stderr_so_far() {
    char buffer[4096];
    while (true) {
      const ssize_t n = ::read(err_, buffer, sizeof buffer);
      if (n <= 0) break;
      err_text_.append(buffer, static_cast<std::size_t>(n));
    }
    return err_text_;
  }

 private:
  pid_t pid_ = -1;
  int err_ = -1;
  std::string err_text_;
};

// One request over the server's socket; its reply header and bodies.
struct Answer {
  nlohmann::json header;
  std::vector<std::vector<std::uint8_t>> bodies;
};

inline Answer ask(const std::string& socket, const std::string& method, const nlohmann::json& params) {
  Client c(socket);
  if (!c.connected()) return {};
  c.send_frame(nlohmann::json{{"id", 1}, {"method", method}, {"params", params}}.dump());
  auto reply = c.read_reply();
  if (!reply) return {};
  return {nlohmann::json::parse(reply->header), std::move(reply->bodies)};
}

inline bool serving(const std::string& socket) {
  namespace fs = std::filesystem;
  for (int i = 0; i < 3000; ++i) {
    if (fs::exists(fs::symlink_status(socket)) && ask(socket, "status", nlohmann::json::object()).header.contains("result")) {
      return true;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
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
