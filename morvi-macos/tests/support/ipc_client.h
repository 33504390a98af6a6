// A blocking client of the server's socket for tests, with generous real-time safety limits so a
// broken server fails a test instead of hanging it.
#pragma once

#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace test {

struct RawReply {
  std::string header;                        // the JSON text, exactly as sent
  std::vector<std::vector<std::uint8_t>> bodies;  // split by the header's descriptors
};

class Client {
 public:
  explicit Client(const std::string& path);
  Client(Client&& other) noexcept;
  Client& operator=(Client&&) = delete;
  ~Client();

  bool connected() const { return fd_ >= 0; }
  int fd() const { return fd_; }

  // Sends a 4-byte little-endian length and the bytes.
  void send_frame(std::string_view header);
  void send_raw(std::string_view bytes);
  // Reads one reply; nullopt when the connection ended first.
  std::optional<RawReply> read_reply();
  // Whether the server closed the connection (end of stream or reset) without sending a byte,
  // within the safety limit.
  bool closed_without_bytes(std::chrono::milliseconds limit = std::chrono::seconds(10));
  // Waits up to `limit` for the connection to end; bytes that arrive first are discarded.
  bool wait_closed(std::chrono::milliseconds limit);
  // Reads until the connection ends; the number of bytes read, or nullopt past the limit.
  std::optional<std::size_t> drain_until_closed(std::chrono::milliseconds limit);
  void close();

 private:
  bool read_exact(void* out, std::size_t n);
  int fd_ = -1;
};

// A request header of the given id and method as compact JSON.
std::string request(std::uint64_t id, std::string_view method);

}  // namespace test
