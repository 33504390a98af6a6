// A viewer's side of the viewer connection, for tests: the wire's little-endian fields, the
// messages a viewer sends, the frames it reads, and a client that opens the connection with the
// `viewer` request.
#pragma once

#include <poll.h>
#include <sys/socket.h>

#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "support/ipc_client.h"

namespace test::viewer {

using namespace std::chrono_literals;
using Bytes = std::vector<std::uint8_t>;

inline constexpr auto SAFETY = 10s;  // real time: a broken session fails a test instead of hanging it

inline void put16(Bytes& b, std::uint16_t v) {
  b.push_back(static_cast<std::uint8_t>(v));
  b.push_back(static_cast<std::uint8_t>(v >> 8));
}
inline void put32(Bytes& b, std::uint32_t v) {
  for (int i = 0; i < 4; ++i) b.push_back(static_cast<std::uint8_t>(v >> (8 * i)));
}
inline void put64(Bytes& b, std::uint64_t v) {
  for (int i = 0; i < 8; ++i) b.push_back(static_cast<std::uint8_t>(v >> (8 * i)));
}
inline std::uint16_t get16(const Bytes& b, std::size_t at) { return static_cast<std::uint16_t>(b[at] | (b[at + 1] << 8)); }
inline std::uint32_t get32(const Bytes& b, std::size_t at) {
  std::uint32_t v = 0;
  for (int i = 3; i >= 0; --i) v = (v << 8) | b[at + static_cast<std::size_t>(i)];
  return v;
}
inline std::uint64_t get64(const Bytes& b, std::size_t at) {
  std::uint64_t v = 0;
  for (int i = 7; i >= 0; --i) v = (v << 8) | b[at + static_cast<std::size_t>(i)];
  return v;
}

inline Bytes hello(std::string_view token, std::uint16_t version = 1, std::uint32_t flags = 0) {
  Bytes b{1};
  put16(b, version);
  put32(b, static_cast<std::uint32_t>(token.size()));
  b.insert(b.end(), token.begin(), token.end());
  put32(b, flags);
  return b;
}
inline Bytes ping(std::uint64_t value) {
  Bytes b{6};
  put64(b, value);
  return b;
}
inline Bytes keyframe_request(std::string_view reason) {
  Bytes b{4};
  put32(b, static_cast<std::uint32_t>(reason.size()));
  b.insert(b.end(), reason.begin(), reason.end());
  return b;
}
inline Bytes report(bool visible, std::size_t size = 22) {
  Bytes b{3};
  for (std::uint32_t v : {30u, 4u, 5u, 1u, 0u}) put32(b, v);
  b.push_back(visible ? 1 : 0);
  b.resize(size);
  return b;
}
inline Bytes frame(std::uint8_t kind, const Bytes& payload) {
  Bytes b{kind};
  put32(b, static_cast<std::uint32_t>(payload.size()));
  b.insert(b.end(), payload.begin(), payload.end());
  return b;
}
inline std::string text(const Bytes& b, std::size_t from) { return std::string(b.begin() + static_cast<long>(from), b.end()); }

struct Frame {
  std::uint8_t kind = 0;
  Bytes payload;
  std::uint8_t tag() const { return payload.empty() ? 0 : payload[0]; }
  // Close frames: code and reason.
  std::uint16_t close_code() const { return get16(payload, 0); }
  std::string close_reason() const { return text(payload, 2); }
  // ErrorMessage: code and message.
  std::uint16_t error_code() const { return get16(payload, 1); }
  std::string error_message() const { return text(payload, 7); }
};

// A viewer on the server's socket: the `viewer` request, then viewer frames.
class ViewerClient {
 public:
  ViewerClient(const std::string& path, const std::string& params = "{}", const Bytes& along = {})
      : client_(path) {
    const std::string header = R"({"id":1,"method":"viewer","params":)" + params + "}";
    std::string request(4, '\0');
    for (int i = 0; i < 4; ++i) request[static_cast<std::size_t>(i)] = static_cast<char>(header.size() >> (8 * i));
    request += header;
    request.append(along.begin(), along.end());  // bytes right behind the request, in one write
    client_.send_raw(request);
    auto reply = client_.read_reply();
    replied_ = reply && reply->header == R"({"bodies":[],"id":1,"result":{}})";
  }
  bool replied() const { return replied_; }
  void send_raw(const Bytes& bytes) { client_.send_raw(std::string(bytes.begin(), bytes.end())); }
  void send(const Bytes& payload) { send_raw(frame(1, payload)); }

  // The next frame; nothing when the connection ended (or nothing came within the safety limit).
  std::optional<Frame> read() {
    Bytes head(5);
    if (!read_exact(head.data(), 5)) return std::nullopt;
    Frame f{head[0], Bytes(get32(head, 1))};
    if (!read_exact(f.payload.data(), f.payload.size())) return std::nullopt;
    return f;
  }
  // The next frame that is no Stats message.
  std::optional<Frame> read_skipping_stats() {
    while (true) {
      auto f = read();
      if (!f || !(f->kind == 1 && f->tag() == 10)) return f;
    }
  }
  // True when the server ended the connection with nothing more to read.
  bool ended() {
    char byte;
    pollfd pfd{client_.fd(), POLLIN, 0};
    if (::poll(&pfd, 1, static_cast<int>(std::chrono::milliseconds(SAFETY).count())) <= 0) return false;
    return ::recv(client_.fd(), &byte, 1, 0) <= 0;
  }
  int fd() const { return client_.fd(); }

 private:
  bool read_exact(std::uint8_t* out, std::size_t n) {
    std::size_t done = 0;
    while (done < n) {
      pollfd pfd{client_.fd(), POLLIN, 0};
      if (::poll(&pfd, 1, static_cast<int>(std::chrono::milliseconds(SAFETY).count())) <= 0) return false;
      const ssize_t got = ::recv(client_.fd(), out + done, n - done, 0);
      if (got <= 0) return false;
      done += static_cast<std::size_t>(got);
    }
    return true;
  }
  test::Client client_;
  bool replied_ = false;
};

// Whether `pred` holds within the safety limit.
template <typename Pred>
bool eventually(Pred pred) {
  const auto until = std::chrono::steady_clock::now() + SAFETY;
  while (!pred()) {
    if (std::chrono::steady_clock::now() > until) return false;
    std::this_thread::sleep_for(1ms);
  }
  return true;
}

}  // namespace test::viewer
