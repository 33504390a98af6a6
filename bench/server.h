// The server as morvi-macos runs it (this build's handlers on a socket in a private folder), inside
// the benchmark's process, and the framing of its clients' requests.
#pragma once

#include <unistd.h>

#include <cstddef>
#include <cstdlib>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>

#include <asio/co_spawn.hpp>
#include <benchmark/benchmark.h>
#include <asio/detached.hpp>
#include <nlohmann/json.hpp>

#include "ipc/handlers.h"
#include "ipc/runtime.h"
#include "ipc/service.h"
#include "ipc/socket.h"
#include "socket_io.h"

namespace bench {

struct Server {
  std::string path;
  std::optional<ipc::Socket> socket;
  std::unique_ptr<ipc::Runtime> runtime;
  std::shared_ptr<ipc::Service> service;
  Server() {
    path = private_dir() + "/s";
    socket.emplace(std::move(*ipc::Socket::bind(path)));
    runtime = std::move(*ipc::Runtime::create());
    service = std::make_shared<ipc::Service>(*runtime, ipc::default_handlers());
    asio::co_spawn(runtime->context(), socket->serve(service), asio::detached);
  }
};

// One per process, started on first use; it runs until the process ends (main leaves with _exit).
inline Server& server() {
  static auto* s = new Server();
  return *s;
}

// A request as it goes on the wire: the length prefix, then the JSON text.
inline std::string frame(const std::string& method, const nlohmann::json& params) {
  const std::string text = nlohmann::json{{"id", 1}, {"method", method}, {"params", params}}.dump();
  const auto prefix = ipc::length_prefix(text.size());
  return std::string(prefix.begin(), prefix.end()) + text;
}

// One request and its reply's header; false when the connection failed or the header does not hold
// `expect`. With `bodies`, the reply's bodies are read into it too (the header is then parsed for
// their lengths); without, none are expected and the header is only searched.
inline bool round_trip(int fd, const std::string& request, std::string& header, const char* expect,
                       std::string* bodies = nullptr) {
  unsigned char length[4];
  if (!write_all(fd, request) || !read_exact(fd, reinterpret_cast<char*>(length), 4)) return false;
  header.resize(length[0] | (length[1] << 8) | (length[2] << 16) | (std::size_t{length[3]} << 24));
  if (!read_exact(fd, header.data(), header.size()) || header.find(expect) == std::string::npos) return false;
  if (bodies == nullptr) return true;
  const auto parsed = nlohmann::json::parse(header, nullptr, false);
  if (!parsed.is_object() || !parsed.contains("result")) return false;
  std::size_t total = 0;
  for (const auto& b : parsed["bodies"]) total += b["length"].get<std::size_t>();
  bodies->resize(total);
  return read_exact(fd, bodies->data(), total);
}

// One round trip of `request` per iteration on `fd` (see round_trip); the first failure ends the run
// with the reply's header, or with "connection failed" when there is none.
inline void round_trips(benchmark::State& state, int fd, const std::string& request, const char* expect,
                        std::string* bodies = nullptr) {
  std::string header;
  for (auto _ : state) {
    if (!round_trip(fd, request, header, expect, bodies)) {
      state.SkipWithError(header.empty() ? "connection failed" : header.c_str());
      break;
    }
  }
}

}  // namespace bench
