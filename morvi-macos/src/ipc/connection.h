// One connection: strictly sequential requests, each read within 10 s and answered within 10 s.
#pragma once

#include <array>
#include <atomic>
#include <span>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <system_error>

#include <asio/any_io_executor.hpp>
#include <asio/awaitable.hpp>
#include <asio/local/stream_protocol.hpp>

#include "error.h"
#include "ipc/dispatcher.h"
#include "ipc/reply.h"
#include "ipc/request.h"
#include "macos/stream/target.h"

namespace ipc {

using Stream = asio::basic_stream_socket<asio::local::stream_protocol, asio::any_io_executor>;

inline constexpr std::size_t CONNECTION_PERMITS = 32;
inline constexpr std::chrono::seconds READ_LIMIT{10};
inline constexpr std::chrono::seconds WRITE_LIMIT{10};

inline constexpr std::string_view REQUEST_BODIES = "Read-only methods do not accept request bodies";

// A counting semaphore that is only ever tried, never waited on.
class Permits {
 public:
  explicit Permits(std::size_t count) : free_(count) {}
  class Permit {
   public:
    Permit() = default;
    explicit Permit(std::shared_ptr<Permits> owner) : owner_(std::move(owner)) {}
    Permit(Permit&&) noexcept = default;
    // The permit held so far goes back first, so that moving one in never loses a place.
    Permit& operator=(Permit&& other) noexcept {
      if (this != &other) {
        give_back();
        owner_ = std::move(other.owner_);
      }
      return *this;
    }
    ~Permit() { give_back(); }

   private:
    void give_back() {
      if (owner_) owner_->free_.fetch_add(1);
      owner_.reset();
    }
    std::shared_ptr<Permits> owner_;
  };
  static std::optional<Permit> try_acquire(const std::shared_ptr<Permits>& permits);
  std::size_t available() const { return free_.load(); }

 private:
  std::atomic<std::size_t> free_;
};

struct ReadOutcome {
  enum class Kind { Request, Closed, Invalid };
  Kind kind = Kind::Closed;
  Request request;
};

// Reads from a connection through a small buffer, so that a length prefix and a short header
// usually take one read between them.
class Reader {
 public:
  explicit Reader(Stream& stream) : stream_(stream) {}
  // Fills `out` completely; an error (end of stream included) otherwise.
  asio::awaitable<std::error_code> read_exact(std::span<char> out);
  // The bytes read ahead and not yet consumed; the reader is empty afterwards.
  std::string take_buffered();

 private:
  Stream& stream_;
  std::array<char, 16384> buffer_{};
  std::size_t begin_ = 0;
  std::size_t end_ = 0;
};

// Reads one frame and parses it. End of stream or a read error is Closed; a bad length or a header
// that does not parse is Invalid. Never throws.
asio::awaitable<ReadOutcome> read_request(Reader& reader);

// Encodes and writes one reply to a request of `method` (empty when the request was refused before
// its method counted): length, header, bodies. Never throws.
asio::awaitable<std::error_code> write_reply(Stream& stream, std::uint64_t id, Result<Reply> result,
                                             std::string_view method);

// The viewer session that a connection is handed to after a viewer request's success reply.
// It owns the connection from then on; the connection task awaits it, keeping its permit. The
// string holds the bytes already read past the request (a viewer may send its hello at once).
using ViewerSession = std::function<asio::awaitable<void>(Stream, macos::stream::Target, std::string)>;

// Serves one connection until it closes; holds its permit until then.
asio::awaitable<void> serve_connection(Stream stream, Permits::Permit permit, std::shared_ptr<Dispatcher> dispatcher);

// Replaces the viewer session (before serving starts). The default closes the connection.
void set_viewer_session(ViewerSession session);

}  // namespace ipc
