// `icon` answered from the cache against `status`, both round trips on the same connection to the
// server in the same run: what the cache lookup and the icon's body add to the lightest request.
// Beside them, an icon rendered without the cache (48x48 bitmap, drawing, PNG) on this thread.
#include <benchmark/benchmark.h>

#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>

#include <asio/co_spawn.hpp>
#include <asio/detached.hpp>
#include <nlohmann/json.hpp>

#include "ipc/handlers.h"
#include "ipc/runtime.h"
#include "ipc/service.h"
#include "ipc/socket.h"
#include "macos/icon.h"
#include "ratio.h"
#include "socket_io.h"

namespace {

using bench::read_exact;
using bench::write_all;

constexpr const char* APP = "com.apple.TextEdit";

// The server as morvi-macos runs it: the service with this build's handlers on its socket.
struct Server {
  std::string path;
  std::optional<ipc::Socket> socket;
  std::unique_ptr<ipc::Runtime> runtime;
  std::shared_ptr<ipc::Service> service;
  int connection = -1;  // shared by both round trips
  Server() {
    std::string dir = (std::filesystem::temp_directory_path() / "morvi-bench-XXXXXX").string();
    if (::mkdtemp(dir.data()) == nullptr) std::abort();
    path = dir + "/s";
    socket.emplace(std::move(*ipc::Socket::bind(path)));
    runtime = std::move(*ipc::Runtime::create());
    service = std::make_shared<ipc::Service>(*runtime, ipc::default_handlers());
    asio::co_spawn(runtime->context(), socket->serve(service), asio::detached);
    connection = bench::connect_to(path);
  }
};

Server& server() {
  static auto* s = new Server();  // runs until the process ends
  return *s;
}

std::string frame(const std::string& method, const nlohmann::json& params) {
  const std::string text = nlohmann::json{{"id", 1}, {"method", method}, {"params", params}}.dump();
  const auto prefix = ipc::length_prefix(text.size());
  return std::string(prefix.begin(), prefix.end()) + text;
}

// One request and its whole reply (header and bodies); false when the connection failed or the
// reply is not `expect`'s.
bool round_trip(int fd, const std::string& request, std::string& header, std::string& bodies, const char* expect) {
  unsigned char length[4];
  if (!write_all(fd, request) || !read_exact(fd, reinterpret_cast<char*>(length), 4)) return false;
  header.resize(length[0] | (length[1] << 8) | (length[2] << 16) | (std::size_t{length[3]} << 24));
  if (!read_exact(fd, header.data(), header.size())) return false;
  const auto parsed = nlohmann::json::parse(header, nullptr, false);
  if (!parsed.is_object() || !parsed.contains("result") || header.find(expect) == std::string::npos) return false;
  std::size_t total = 0;
  for (const auto& b : parsed["bodies"]) total += b["length"].get<std::size_t>();
  bodies.resize(total);
  return read_exact(fd, bodies.data(), total);
}

void requests(benchmark::State& state, const std::string& request, const char* expect) {
  const int fd = server().connection;
  std::string header, bodies;
  for (auto _ : state) {
    if (!round_trip(fd, request, header, bodies, expect)) {
      state.SkipWithError(header.c_str());
      break;
    }
  }
}

void status_round_trip(benchmark::State& state) { requests(state, frame("status", nlohmann::json::object()), "\"version\""); }
void icon_cached_round_trip(benchmark::State& state) {
  requests(state, frame("icon", {{"bundleIdentifier", APP}}), "\"png\"");
}

// Rendered every time: a cache that keeps nothing.
void icon_render(benchmark::State& state) {
  macos::icon::Cache keeps_nothing(0);
  for (auto _ : state) {
    auto png = macos::icon::icon(APP, keeps_nothing);
    if (!png || !*png) {
      state.SkipWithError("the icon did not render");
      break;
    }
    benchmark::DoNotOptimize((**png)->data());
  }
}

BENCHMARK(status_round_trip)->UseRealTime();
BENCHMARK(icon_cached_round_trip)->UseRealTime();
BENCHMARK(icon_render)->Unit(benchmark::kMicrosecond)->UseRealTime();

}  // namespace

int main(int argc, char** argv) {
  // The icon is rendered once here, on the process's main thread, so that every request over the
  // socket is answered from the cache.
  if (auto png = macos::icon::icon(APP); !png || !*png) {
    std::fprintf(stderr, "bench_apps: %s has no icon on the simulated desktop\n", APP);
    return 1;
  }
  const int status = bench_ratio::run(argc, argv,
                                      {{"icon_cached_round_trip/real_time", "status_round_trip/real_time"},
                                       {"icon_render/real_time", "status_round_trip/real_time"}});
  std::fflush(stdout);
  ::_exit(status);  // the server's threads run until the process ends
}
