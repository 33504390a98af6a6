// Request round trips over the server's socket (one connection, and 32 at once) against a plain
// Unix-socket echo that answers with the same reply bytes, measured in the same run. Prints the
// server's time per round trip against the echo's.
#include <benchmark/benchmark.h>

#include <fcntl.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include <asio/co_spawn.hpp>
#include <asio/detached.hpp>

#include "ipc/dispatcher.h"
#include "ipc/reply.h"
#include "ipc/runtime.h"
#include "ipc/socket.h"
#include "ratio.h"
#include "socket_io.h"

namespace {

using bench::private_dir;
using bench::read_exact;
using bench::remove_private_dirs;
using bench::connect_to;
using bench::write_all;

const std::string REQUEST = R"({"id":1,"method":"status","params":{}})";

nlohmann::json result_value() {
  return nlohmann::json{{"sessionEventTap", true}, {"version", "0.1.0"}, {"inFlight", false}};
}

// The bytes the server writes for REQUEST: the echo sends exactly these back.
std::string reply_frame() {
  auto encoded = ipc::encode_reply(1, ipc::Reply{result_value(), {}}, "status");
  const auto prefix = ipc::length_prefix(encoded.header.size());
  return std::string(prefix.begin(), prefix.end()) + encoded.header;
}

std::string request_frame() {
  const auto prefix = ipc::length_prefix(REQUEST.size());
  return std::string(prefix.begin(), prefix.end()) + REQUEST;
}

class Fixed final : public ipc::Dispatcher {
 public:
  asio::awaitable<Result<ipc::Reply>> dispatch(const ipc::Request&) override {
    co_return ipc::Reply{result_value(), {}};
  }
};

// The server's socket layer on its runtime; kept for the whole run.
struct Server {
  std::string path;
  std::optional<ipc::Socket> socket;
  std::unique_ptr<ipc::Runtime> runtime;
  Server() : path(private_dir() + "/s") {
    socket.emplace(std::move(*ipc::Socket::bind(path)));
    runtime = std::move(*ipc::Runtime::create());
    asio::co_spawn(runtime->context(), socket->serve(std::make_shared<Fixed>()), asio::detached);
  }
};

// A thread per connection that reads each request frame and writes the reply bytes back.
struct Echo {
  std::string path;
  int listener = -1;
  std::string reply = reply_frame();
  Echo() : path(private_dir() + "/echo") {
    listener = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_un addr{};
    addr.sun_family = AF_UNIX;
    std::strncpy(addr.sun_path, path.c_str(), sizeof(addr.sun_path) - 1);
    if (::bind(listener, reinterpret_cast<sockaddr*>(&addr), sizeof(addr)) != 0 || ::listen(listener, 64) != 0) {
      std::abort();
    }
    std::thread([this] {
      while (true) {
        const int fd = ::accept(listener, nullptr, nullptr);
        if (fd < 0) continue;
        std::thread([this, fd] {
          std::vector<char> buffer;
          unsigned char prefix[4];
          while (read_exact(fd, reinterpret_cast<char*>(prefix), 4)) {
            const std::size_t n = prefix[0] | (prefix[1] << 8) | (prefix[2] << 16) | (std::size_t{prefix[3]} << 24);
            buffer.resize(n);
            if (!read_exact(fd, buffer.data(), n) || !write_all(fd, reply)) break;
          }
          ::close(fd);
        }).detach();
      }
    }).detach();
  }
};

Server& server() {
  static auto* s = new Server();
  return *s;
}

Echo& echo() {
  static auto* e = new Echo();
  return *e;
}

void round_trips(benchmark::State& state, const std::string& path) {
  const int fd = connect_to(path);
  const std::string request = request_frame();
  const std::size_t reply_size = reply_frame().size();
  std::vector<char> buffer(reply_size);
  for (auto _ : state) {
    if (!write_all(fd, request) || !read_exact(fd, buffer.data(), reply_size)) {
      state.SkipWithError("connection failed");
      break;
    }
  }
  state.SetItemsProcessed(state.iterations());
  ::close(fd);
}

void BM_Server(benchmark::State& state) { round_trips(state, server().path); }
void BM_Echo(benchmark::State& state) { round_trips(state, echo().path); }

BENCHMARK(BM_Echo)->Threads(1)->UseRealTime();
BENCHMARK(BM_Server)->Threads(1)->UseRealTime();
BENCHMARK(BM_Echo)->Threads(32)->UseRealTime();
BENCHMARK(BM_Server)->Threads(32)->UseRealTime();

}  // namespace

int main(int argc, char** argv) {
  const int status = bench_ratio::run(argc, argv,
                                      {{"BM_Server/real_time/threads:1", "BM_Echo/real_time/threads:1"},
                                       {"BM_Server/real_time/threads:32", "BM_Echo/real_time/threads:32"}});
  std::fflush(stdout);
  // Server and echo threads run until the process ends.
  remove_private_dirs();
  ::_exit(status);
}
