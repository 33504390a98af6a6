// The socket server in process, on a real socket in a fresh owner-only directory, answering with a
// test dispatcher.
#pragma once

#include <filesystem>
#include <functional>
#include <future>
#include <memory>
#include <optional>
#include <string>

#include "ipc/dispatcher.h"
#include "ipc/runtime.h"
#include "ipc/socket.h"
#include "temp_dir.h"

namespace test {

using TempDir = morvi_testing::TempDir;

using Handler = std::function<asio::awaitable<Result<ipc::Reply>>(ipc::Runtime&, const ipc::Request&)>;

// Answers {"echo": method, "params": params} unless a handler is given.
class FnDispatcher final : public ipc::Dispatcher {
 public:
  FnDispatcher(ipc::Runtime& runtime, Handler handler) : runtime_(runtime), handler_(std::move(handler)) {}
  asio::awaitable<Result<ipc::Reply>> dispatch(const ipc::Request& request) override;

 private:
  ipc::Runtime& runtime_;
  Handler handler_;
};

class Server {
 public:
  explicit Server(Handler handler = {});
  ~Server();
  const std::string& path() const { return path_; }
  ipc::Runtime& runtime() { return *runtime_; }

 private:
  TempDir dir_;
  std::string path_;
  std::optional<ipc::Socket> socket_;
  std::unique_ptr<ipc::Runtime> runtime_;
};

}  // namespace test
