// `observe` of Safari's window on the default desktop (tree only) over the server's socket,
// against the tree walk alone of the same window, in the same run: what the request, the target
// checks, the epoch and the reply add on top of the walk.
#include <benchmark/benchmark.h>

#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include <asio/co_spawn.hpp>
#include <asio/detached.hpp>
#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "ipc/handlers.h"
#include "ipc/runtime.h"
#include "ipc/service.h"
#include "ipc/socket.h"
#include "macos/ax/observe.h"
#include "macos/ax/windows.h"
#include "model/epochs.h"
#include "ratio.h"
#include "socket_io.h"

namespace {

using bench::read_exact;
using bench::write_all;

using json = nlohmann::json;

model::Target safari() {
  auto listed = macos::windows::on_screen();
  if (listed) {
    for (const auto& w : *listed)
      if (w.title == "Start Page") return {w.pid, macos::windows::process_started_at_ms(w.pid).value_or(0), w.number, w.bounds};
  }
  std::fprintf(stderr, "bench_observe: Safari's window is not on the simulated desktop (%s)\n",
               listed ? fmt::format("{} windows", listed->size()).c_str() : error::to_string(listed.error()).c_str());
  std::abort();
}

// The server as morvi-macos runs it: the service with this build's handlers on its socket.
struct Server {
  std::string path;
  std::optional<ipc::Socket> socket;
  std::unique_ptr<ipc::Runtime> runtime;
  std::shared_ptr<ipc::Service> service;
  Server() {
    std::string dir = (std::filesystem::temp_directory_path() / "morvi-bench-XXXXXX").string();
    if (::mkdtemp(dir.data()) == nullptr) std::abort();
    path = dir + "/s";
    socket.emplace(std::move(*ipc::Socket::bind(path)));
    runtime = std::move(*ipc::Runtime::create());
    service = std::make_shared<ipc::Service>(*runtime, ipc::default_handlers());
    asio::co_spawn(runtime->context(), socket->serve(service), asio::detached);
  }
};

Server& server() {
  static auto* s = new Server();  // runs until the process ends
  return *s;
}

void observe_over_socket(benchmark::State& state) {
  const auto& path = server().path;
  const int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_un addr{};
  addr.sun_family = AF_UNIX;
  std::strncpy(addr.sun_path, path.c_str(), sizeof(addr.sun_path) - 1);
  if (::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof(addr)) != 0) std::abort();
  const json request{{"id", 1}, {"method", "observe"}, {"params", {{"target", model::to_json(safari())}}}};
  const std::string text = request.dump();
  const auto prefix = ipc::length_prefix(text.size());
  const std::string frame = std::string(prefix.begin(), prefix.end()) + text;
  std::string header;
  for (auto _ : state) {
    unsigned char length[4];
    if (!write_all(fd, frame) || !read_exact(fd, reinterpret_cast<char*>(length), 4)) {
      state.SkipWithError("connection failed");
      break;
    }
    header.resize(length[0] | (length[1] << 8) | (length[2] << 16) | (std::size_t{length[3]} << 24));
    if (!read_exact(fd, header.data(), header.size())) {
      state.SkipWithError("connection failed");
      break;
    }
    if (header.find("\"epoch\"") == std::string::npos) {
      state.SkipWithError(header.c_str());
      break;
    }
  }
  ::close(fd);
}

void tree_walk(benchmark::State& state) {
  const auto surface = model::Surface::window(safari());
  auto epochs = std::make_shared<model::Epochs>();
  for (auto _ : state) {
    auto observed = macos::ax::observe(surface, epochs, macos::ax::Scope{macos::ax::Scope::Default{}});
    if (!observed) {
      state.SkipWithError(observed.error().context.c_str());
      break;
    }
    // Kept as an observation keeps it, so that ids carry over alike.
    epochs->publish(observed->surface, observed->elements, &observed->tree);
    benchmark::DoNotOptimize(observed->tree.nodes.data());
  }
}

BENCHMARK(tree_walk)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(observe_over_socket)->Unit(benchmark::kMillisecond)->UseRealTime();

}  // namespace

int main(int argc, char** argv) {
  const int status = bench_ratio::run(argc, argv, {{"observe_over_socket/real_time", "tree_walk/real_time"}});
  std::fflush(stdout);
  ::_exit(status);  // the server's threads run until the process ends
}
