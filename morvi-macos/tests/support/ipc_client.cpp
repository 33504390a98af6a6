#include "support/ipc_client.h"

#include <cerrno>
#include <cstring>
#include <poll.h>
#include <stdexcept>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <nlohmann/json.hpp>

namespace test {
namespace {

constexpr int SAFETY_MS = 15000;

}  // namespace

Client::Client(const std::string& path) {
  fd_ = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_un addr{};
  addr.sun_family = AF_UNIX;
  std::strncpy(addr.sun_path, path.c_str(), sizeof(addr.sun_path) - 1);
  if (::connect(fd_, reinterpret_cast<sockaddr*>(&addr), sizeof(addr)) != 0) {
    ::close(fd_);
    fd_ = -1;
  }
}

Client::Client(Client&& other) noexcept : fd_(other.fd_) { other.fd_ = -1; }

Client::~Client() { close(); }

void Client::close() {
  if (fd_ >= 0) ::close(fd_);
  fd_ = -1;
}

void Client::send_raw(std::string_view bytes) {
  std::size_t done = 0;
  while (done < bytes.size()) {
    const ssize_t n = ::send(fd_, bytes.data() + done, bytes.size() - done, MSG_NOSIGNAL);
    if (n <= 0) {
      if (n < 0 && errno == EINTR) continue;
      return;
    }
    done += static_cast<std::size_t>(n);
  }
}

void Client::send_frame(std::string_view header) {
  const auto n = static_cast<std::uint32_t>(header.size());
  const char prefix[4] = {static_cast<char>(n), static_cast<char>(n >> 8), static_cast<char>(n >> 16),
                          static_cast<char>(n >> 24)};
  send_raw(std::string_view(prefix, 4));
  send_raw(header);
}

bool Client::read_exact(void* out, std::size_t n) {
  auto* p = static_cast<char*>(out);
  std::size_t done = 0;
  while (done < n) {
    pollfd pfd{fd_, POLLIN, 0};
    const int ready = ::poll(&pfd, 1, SAFETY_MS);
    if (ready <= 0) return false;
    const ssize_t got = ::recv(fd_, p + done, n - done, 0);
    if (got < 0 && errno == EINTR) continue;
    if (got <= 0) return false;
    done += static_cast<std::size_t>(got);
  }
  return true;
}

std::optional<RawReply> Client::read_reply() {
  unsigned char prefix[4];
  if (!read_exact(prefix, 4)) return std::nullopt;
  const std::size_t length = prefix[0] | (prefix[1] << 8) | (prefix[2] << 16) | (std::size_t{prefix[3]} << 24);
  RawReply reply;
  reply.header.resize(length);
  if (!read_exact(reply.header.data(), length)) return std::nullopt;
  const auto header = nlohmann::json::parse(reply.header);
  for (const auto& d : header.at("bodies")) {
    std::vector<std::uint8_t> body(d.at("length").get<std::size_t>());
    if (!body.empty() && !read_exact(body.data(), body.size())) return std::nullopt;
    reply.bodies.push_back(std::move(body));
  }
  return reply;
}

bool Client::closed_without_bytes(std::chrono::milliseconds limit) {
  pollfd pfd{fd_, POLLIN, 0};
  if (::poll(&pfd, 1, static_cast<int>(limit.count())) <= 0) return false;
  char byte;
  const ssize_t got = ::recv(fd_, &byte, 1, 0);
  return got == 0 || (got < 0 && errno == ECONNRESET);
}

bool Client::wait_closed(std::chrono::milliseconds limit) {
  const auto deadline = std::chrono::steady_clock::now() + limit;
  char buffer[65536];
  while (std::chrono::steady_clock::now() < deadline) {
    pollfd pfd{fd_, POLLIN, 0};
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
    if (::poll(&pfd, 1, static_cast<int>(std::max<long>(left.count(), 0))) <= 0) return false;
    const ssize_t got = ::recv(fd_, buffer, sizeof(buffer), 0);
    if (got == 0 || (got < 0 && errno == ECONNRESET)) return true;
  }
  return false;
}

std::optional<std::size_t> Client::drain_until_closed(std::chrono::milliseconds limit) {
  const auto deadline = std::chrono::steady_clock::now() + limit;
  std::vector<char> buffer(1 << 16);
  std::size_t total = 0;
  while (std::chrono::steady_clock::now() < deadline) {
    pollfd pfd{fd_, POLLIN, 0};
    if (::poll(&pfd, 1, 100) < 0) return std::nullopt;
    if (!(pfd.revents & (POLLIN | POLLHUP | POLLERR))) continue;
    const ssize_t got = ::recv(fd_, buffer.data(), buffer.size(), 0);
    if (got == 0 || (got < 0 && errno == ECONNRESET)) return total;
    if (got > 0) total += static_cast<std::size_t>(got);
  }
  return std::nullopt;
}

std::string request(std::uint64_t id, std::string_view method) {
  return nlohmann::json{{"id", id}, {"method", method}}.dump();
}

}  // namespace test
