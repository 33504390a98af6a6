// What the connection task hands each request to. The method table implements it; tests plug in
// their own to drive framing and limits end to end.
#pragma once

#include <memory>

#include <asio/awaitable.hpp>

#include "error.h"
#include "ipc/reply.h"
#include "ipc/request.h"

namespace ipc {

class Runtime;

class Dispatcher {
 public:
  virtual ~Dispatcher() = default;
  // Answers one request. Runs on the connection's strand on a worker thread and must never block
  // it: blocking work goes through Runtime::blocking, main-thread work through the main queue. The
  // request stays alive until the returned awaitable completes. Awaited without a time limit.
  virtual asio::awaitable<Result<Reply>> dispatch(const Request& request) = 0;
};

// The server's dispatcher, created once per server before the first connection is accepted and
// shared by every connection.
std::shared_ptr<Dispatcher> make_dispatcher(Runtime& runtime);

}  // namespace ipc
