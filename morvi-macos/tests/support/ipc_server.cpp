#include "support/ipc_server.h"

#include <stdexcept>

#include <asio/co_spawn.hpp>
#include <asio/detached.hpp>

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
  asio::co_spawn(runtime_->context(), socket_->serve(dispatcher), asio::detached);
}

Server::~Server() {
  // The runtime goes first: its pending tasks still refer to the socket.
  runtime_->shutdown(std::chrono::seconds(3));
  runtime_.reset();
  socket_.reset();
}

}  // namespace test
