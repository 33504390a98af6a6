#include "support/ipc_server.h"

#include <cstdio>
#include <exception>
#include <stdexcept>

#include <asio/co_spawn.hpp>

namespace test {

asio::awaitable<Result<ipc::Reply>> FnDispatcher::dispatch(const ipc::Request& request) {
  if (handler_) {
    auto handling = handler_(runtime_, request);
    Result<ipc::Reply> out = co_await std::move(handling);
    co_return out;
  }
  co_return ipc::Reply{nlohmann::json{{"echo", request.method}, {"params", request.params}}, {}};
}

Server::Server(Handler handler) : path_((dir_.path() / "s").string()) {
  auto socket = ipc::Socket::bind(path_);
  if (!socket) throw std::runtime_error(error::to_string(socket.error()));
  socket_.emplace(std::move(*socket));
  auto runtime = ipc::Runtime::create();
  if (!runtime) throw std::runtime_error(error::to_string(runtime.error()));
  runtime_ = std::move(*runtime);
  auto dispatcher = std::make_shared<FnDispatcher>(*runtime_, std::move(handler));
  // Serving ends only on a fault; said here, else a test only sees its clients go unanswered.
  asio::co_spawn(runtime_->context(), socket_->serve(dispatcher), [](std::exception_ptr thrown, Result<void> served) {
    if (thrown) {
      std::fputs("test server: serving ended with an exception\n", stderr);
    } else if (!served) {
      std::fprintf(stderr, "test server: serving ended: %s\n", error::to_string(served.error()).c_str());
    }
  });
}

Server::~Server() {
  // The runtime goes first: its pending tasks still refer to the socket.
  runtime_->shutdown(std::chrono::seconds(3));
  runtime_.reset();
  socket_.reset();
}

}  // namespace test
