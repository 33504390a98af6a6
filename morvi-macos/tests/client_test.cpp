// morvi-client against the built server, and against a service whose icon comes with a body.
#include <signal.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include <asio/co_spawn.hpp>
#include <asio/detached.hpp>
#include <fmt/format.h>
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "ipc/handlers.h"
#include "ipc/service.h"
#include "ipc/socket.h"
#include "temp_dir.h"

namespace {

namespace fs = std::filesystem;
using nlohmann::json;
using namespace std::chrono_literals;

fs::path built(const char* name) { return fs::read_symlink("/proc/self/exe").parent_path() / name; }

struct Run {
  int status = -1;
  std::string out;
};

// Runs morvi-client with `args`, standard output captured (and standard error after it when asked).
Run client(const std::vector<std::string>& args, bool with_stderr = false) {
  std::string command = built("morvi-client").string();
  for (const auto& a : args) command += " '" + a + "'";
  Run run;
  FILE* pipe = ::popen((command + (with_stderr ? " 2>&1" : " 2>/dev/null")).c_str(), "r");
  if (pipe == nullptr) return run;
  char buffer[4096];
  while (std::size_t n = std::fread(buffer, 1, sizeof buffer, pipe)) run.out.append(buffer, n);
  int status = ::pclose(pipe);
  run.status = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
  return run;
}

class Client : public ::testing::Test {
 protected:
  void SetUp() override {
    socket_ = dir_ / "morvi.sock";
  }
  morvi_testing::TempDir temp_{"morvi-client-test"};
  const fs::path& dir_ = temp_.path();
  fs::path socket_;
};

TEST_F(Client, TheBuiltServerAnswersStatus) {
  pid_t server = ::fork();
  if (server == 0) {
    ::setenv("MORVI_SIM_STATE_DIR", (dir_ / "state").c_str(), 1);
    ::mkdir((dir_ / "state").c_str(), 0700);
    std::string path = built("morvi-macos").string();
    ::execl(path.c_str(), path.c_str(), "--socket", socket_.c_str(), nullptr);
    ::_exit(127);
  }
  for (int i = 0; i < 500 && !fs::exists(socket_); ++i) std::this_thread::sleep_for(20ms);
  ASSERT_TRUE(fs::exists(socket_));

  auto status = client({"--socket", socket_.string(), "status"});
  EXPECT_EQ(status.status, 0);
  EXPECT_EQ(status.out,
            R"({"bodies":[],"id":1,"result":{"permissions":{"accessibility":true,"screenRecording":true,)"
            R"("sessionEventTap":true},"platform":"macos","version":"0.1.0"}})"
            "\n");

  auto refused = client({"--socket", socket_.string(), "--id", "9", "status", "[]"});
  EXPECT_EQ(refused.status, 1);
  EXPECT_EQ(refused.out,
            R"({"bodies":[],"error":{"code":"bad_params","context":"This method accepts only empty params"},"id":9})"
            "\n");

  ::kill(server, SIGTERM);
  int wstatus = 0;
  ASSERT_EQ(::waitpid(server, &wstatus, 0), server);
  EXPECT_TRUE(WIFEXITED(wstatus) && WEXITSTATUS(wstatus) == 0);
  EXPECT_FALSE(fs::exists(socket_));

  // Nobody serving: no reply, status 2.
  EXPECT_EQ(client({"--socket", socket_.string(), "status"}).status, 2);
}

TEST_F(Client, BodiesAreSavedToFiles) {
  auto socket = ipc::Socket::bind(socket_.string());
  ASSERT_TRUE(socket);
  auto runtime = ipc::Runtime::create();
  ASSERT_TRUE(runtime);
  auto handlers = ipc::default_handlers();
  const std::vector<std::uint8_t> png = {0x89, 'P', 'N', 'G', 0, 1, 2};
  handlers.icon_cached = [&](const std::string&) -> std::optional<ipc::Bytes> {
    return std::make_shared<const std::vector<std::uint8_t>>(png);
  };
  auto service = std::make_shared<ipc::Service>(**runtime, handlers);
  asio::co_spawn((*runtime)->context(), socket->serve(service), asio::detached);

  fs::create_directory(dir_ / "out");
  auto run = client({"--socket", socket_.string(), "--out", (dir_ / "out").string(), "--id", "4", "icon",
                     R"({"bundleIdentifier": "com.apple.Notes"})"});
  EXPECT_EQ(run.status, 0);
  EXPECT_EQ(run.out,
            R"({"bodies":[{"length":7,"role":"icon"}],"id":4,"result":{"icon":{"format":"png","height":48,"width":48}}})"
            "\n");
  std::ifstream saved(dir_ / "out" / "icon-4.png", std::ios::binary);
  std::vector<std::uint8_t> bytes((std::istreambuf_iterator<char>(saved)), std::istreambuf_iterator<char>());
  EXPECT_EQ(bytes, png);
  (*runtime)->shutdown(3s);
}

// A peer that answers every connection with one fixed reply header and no bodies.
void answer_once(const std::string& path, const std::string& header) {
  int listener = ::socket(AF_UNIX, SOCK_STREAM, 0);
  sockaddr_un addr{};
  addr.sun_family = AF_UNIX;
  std::strncpy(addr.sun_path, path.c_str(), sizeof addr.sun_path - 1);
  ASSERT_EQ(::bind(listener, reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0);
  ASSERT_EQ(::listen(listener, 1), 0);
  std::thread([listener, header] {
    int peer = ::accept(listener, nullptr, nullptr);
    unsigned char prefix[4];
    std::uint32_t n = static_cast<std::uint32_t>(header.size());
    for (int i = 0; i < 4; ++i) prefix[i] = static_cast<unsigned char>(n >> (8 * i));
    [[maybe_unused]] auto a = ::write(peer, prefix, 4);
    [[maybe_unused]] auto b = ::write(peer, header.data(), header.size());
    ::shutdown(peer, SHUT_WR);
    char sink[256];
    while (::read(peer, sink, sizeof sink) > 0) {
    }
    ::close(peer);
    ::close(listener);
  }).detach();
}

TEST_F(Client, AMalformedReplyOrBadOptionIsStatusTwoNotACrash) {
  const std::string headers[] = {
      R"({"bodies":[{"role":"icon"}],"id":1,"result":{}})",
      R"({"bodies":[{"length":"7","role":"icon"}],"id":1,"result":{}})",
      R"({"bodies":[5],"id":1,"result":{}})",
      R"({"bodies":{"length":1},"id":1,"result":{}})",
      R"({"bodies":[{"length":1,"role":3}],"id":1,"result":{}})",
  };
  int n = 0;
  for (const auto& header : headers) {
    auto path = dir_ / ("peer" + std::to_string(n++) + ".sock");
    answer_once(path.string(), header);
    EXPECT_EQ(client({"--socket", path.string(), "--out", dir_.string(), "status"}).status, 2) << header;
  }
  for (const char* timeout : {"nan", "inf", "0", "-1"}) {
    EXPECT_EQ(client({"--socket", socket_.string(), "--timeout", timeout, "status"}).status, 2) << timeout;
  }
}

// A refused id is never sent: the socket is not even tried (nobody serves it here).
TEST_F(Client, AnIdThatIsNotAWholeNumberIsRefusedBeforeSending) {
  for (const char* id : {"-1", "abc", "7x", "", "+5", " 5", "1.5", "18446744073709551616"}) {
    auto run = client({"--socket", socket_.string(), "--id", id, "status"}, true);
    EXPECT_EQ(run.status, 2) << id;
    EXPECT_EQ(run.out, fmt::format("morvi-client: --id takes a whole number from 0 to 18446744073709551615, not '{}'\n", id))
        << id;
  }
  // The largest id is taken (and fails only for want of a server).
  auto largest = client({"--socket", socket_.string(), "--id", "18446744073709551615", "status"}, true);
  EXPECT_EQ(largest.status, 2);
  EXPECT_NE(largest.out.find("cannot connect"), std::string::npos) << largest.out;
}

}  // namespace
