// The server's listening Unix-domain socket: bound only inside an owner-only directory, only where
// nothing exists yet, mode 0600; dropping it removes the file only while it is still the one bound.
#pragma once

#include <cstdint>
#include <filesystem>
#include <memory>
#include <string>

#include <asio/awaitable.hpp>

#include "error.h"

namespace ipc {

class Dispatcher;

class Socket {
 public:
  static Result<Socket> bind(const std::string& path);

  Socket(Socket&& other) noexcept;
  Socket& operator=(Socket&& other) noexcept;
  Socket(const Socket&) = delete;
  Socket& operator=(const Socket&) = delete;
  ~Socket();

  const std::filesystem::path& path() const { return path_; }
  int fd() const { return fd_; }

  // The accept loop, on a duplicate of the listening descriptor: at most 32 connections at once,
  // each served by its own task on a strand; a 33rd is closed without a byte. Ends only with an
  // `internal` error (or when cancelled).
  asio::awaitable<Result<void>> serve(std::shared_ptr<Dispatcher> dispatcher) const;

 private:
  Socket() = default;
  void drop();

  std::filesystem::path path_;
  std::int64_t dev_ = 0;
  std::uint64_t ino_ = 0;
  int fd_ = -1;
};

}  // namespace ipc
