// The built morvi-macos on the default simulated desktop: a token, a viewer connection and live
// video of the main display that the system's ffmpeg decodes; the ninth viewer is refused; the
// person's pointer and front application stay where they were.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <csignal>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <memory>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include <nlohmann/json.hpp>

#include "support/ipc_client.h"
#include "support/ipc_server.h"

namespace {

namespace fs = std::filesystem;
using nlohmann::json;
using namespace std::chrono_literals;
using Bytes = std::vector<std::uint8_t>;

struct Server {
  pid_t pid = -1;
  Server(const std::string& socket, const std::string& control, const std::string& log) {
    std::string binary = MORVI_MACOS_BINARY;
    std::string flag = "--socket";
    std::string path = socket;
    char* argv[] = {binary.data(), flag.data(), path.data(), nullptr};
    pid = ::fork();
    if (pid == 0) {
      const int err = ::open(log.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
      if (err >= 0) ::dup2(err, STDERR_FILENO);
      ::unsetenv("MORVI_SIM_SCENE");
      ::setenv("MORVI_SIM_CONTROL", control.c_str(), 1);
      ::execv(argv[0], argv);
      ::_exit(127);
    }
  }
  ~Server() {
    if (pid > 0) {
      ::kill(pid, SIGKILL);
      ::waitpid(pid, nullptr, 0);
    }
  }
};

std::optional<json> ask(const std::string& socket, const std::string& method, const json& params = json::object()) {
  test::Client c(socket);
  if (!c.connected()) return std::nullopt;
  c.send_frame(json{{"id", 1}, {"method", method}, {"params", params}}.dump());
  auto reply = c.read_reply();
  if (!reply) return std::nullopt;
  return json::parse(reply->header);
}

bool serving(const std::string& socket) {
  for (int i = 0; i < 3000; ++i) {
    if (fs::exists(fs::symlink_status(socket)) && ask(socket, "status")) return true;
    std::this_thread::sleep_for(10ms);
  }
  return false;
}

json control(const std::string& path, const json& request) {
  test::Client c(path);
  c.send_raw(request.dump() + "\n");
  std::string line;
  char byte;
  while (true) {
    pollfd p{c.fd(), POLLIN, 0};
    if (::poll(&p, 1, 30'000) <= 0 || ::read(c.fd(), &byte, 1) != 1) return nullptr;
    if (byte == '\n') return json::parse(line);
    line += byte;
  }
}

std::uint32_t get32(const Bytes& b, std::size_t at) {
  std::uint32_t v = 0;
  for (std::size_t i = 4; i-- > 0;) v = (v << 8) | b[at + i];
  return v;
}
std::uint64_t get64(const Bytes& b, std::size_t at) {
  return get32(b, at) | (static_cast<std::uint64_t>(get32(b, at + 4)) << 32);
}

struct Frame {
  std::uint8_t kind = 0;
  Bytes payload;
};

class Viewer {
 public:
  explicit Viewer(const std::string& socket) : client_(socket) {
    client_.send_frame(R"({"id":1,"method":"viewer","params":{}})");
    auto reply = client_.read_reply();
    replied = reply && reply->header == R"({"bodies":[],"id":1,"result":{}})";
  }
  void hello(const std::string& token) {
    const auto put32 = [](Bytes& b, std::size_t v) {
      for (int i = 0; i < 4; ++i) b.push_back(static_cast<std::uint8_t>(v >> (8 * i)));
    };
    Bytes payload{1, 1, 0};  // Hello, version 1
    put32(payload, token.size());
    payload.insert(payload.end(), token.begin(), token.end());
    put32(payload, 0);  // no statistics
    Bytes frame{1};
    put32(frame, payload.size());
    frame.insert(frame.end(), payload.begin(), payload.end());
    client_.send_raw(std::string(frame.begin(), frame.end()));
  }
  std::optional<Frame> read() {
    Bytes head(5);
    if (!read_exact(head.data(), 5)) return std::nullopt;
    Frame f{head[0], Bytes(get32(head, 1))};
    if (!read_exact(f.payload.data(), f.payload.size())) return std::nullopt;
    return f;
  }
  bool replied = false;

 private:
  bool read_exact(std::uint8_t* out, std::size_t n) {
    std::size_t done = 0;
    while (done < n) {
      pollfd p{client_.fd(), POLLIN, 0};
      if (::poll(&p, 1, 30'000) <= 0) return false;
      const ssize_t got = ::recv(client_.fd(), out + done, n - done, 0);
      if (got <= 0) return false;
      done += static_cast<std::size_t>(got);
    }
    return true;
  }
  test::Client client_;
};

// NAL unit types of an Annex B access unit, each behind a 4-byte start code.
std::optional<std::vector<int>> nal_types(const Bytes& au) {
  std::vector<int> types;
  std::size_t i = 0;
  while (i < au.size()) {
    if (i + 4 >= au.size() || au[i] != 0 || au[i + 1] != 0 || au[i + 2] != 0 || au[i + 3] != 1) return std::nullopt;
    types.push_back(au[i + 4] & 0x1F);
    i += 4;
    while (i + 3 < au.size() && !(au[i] == 0 && au[i + 1] == 0 && au[i + 2] == 0 && au[i + 3] == 1)) ++i;
    if (i + 3 >= au.size()) break;
  }
  return types;
}

std::string run(const std::string& command) {
  std::string out;
  std::unique_ptr<FILE, int (*)(FILE*)> pipe(::popen(command.c_str(), "r"), ::pclose);
  if (!pipe) return "<popen failed>";
  char buffer[4096];
  while (std::size_t n = std::fread(buffer, 1, sizeof buffer, pipe.get())) out.append(buffer, n);
  return out;
}

TEST(ViewerBinary, StreamsTheDisplayThatFfmpegDecodesAndRefusesANinthViewer) {
  test::TempDir dir;
  const std::string socket = (dir.path() / "morvi.sock").string();
  const std::string control_path = (dir.path() / "control.sock").string();
  Server server(socket, control_path, (dir.path() / "stderr.log").string());
  ASSERT_TRUE(serving(socket));
  const json before = control(control_path, {{"op", "world"}})["ok"];
  ASSERT_TRUE(before.is_object());

  const auto minted = ask(socket, "mint_token");
  ASSERT_TRUE(minted && (*minted)["result"].contains("token")) << (minted ? minted->dump() : "no reply");
  const std::string token = (*minted)["result"]["token"];

  Viewer v(socket);
  ASSERT_TRUE(v.replied);
  v.hello(token);
  auto welcome = v.read();
  ASSERT_TRUE(welcome);
  const Bytes& w = welcome->payload;
  ASSERT_EQ(w.size(), 15u);
  EXPECT_EQ(w[0], 1);
  EXPECT_EQ(w[1] | (w[2] << 8), 1);
  EXPECT_EQ(get32(w, 3), 5u);
  EXPECT_EQ(w[7] | (w[8] << 8), 1728);
  EXPECT_EQ(w[9] | (w[10] << 8), 1080);
  const std::uint32_t generation = get32(w, 11);

  const fs::path stream_file = dir.path() / "stream.h264";
  std::ofstream out(stream_file, std::ios::binary);
  // A window that moves keeps the display changing, so that frames keep coming.
  std::optional<json> moving;
  for (const auto& window : before["windows"]) {
    if (window["bundle_id"] == "com.apple.TextEdit" && window["layer"] == 0) moving = window;
  }
  ASSERT_TRUE(moving);
  auto bounds = (*moving)["bounds"];
  std::optional<std::uint32_t> last_id;
  std::uint64_t last_pts = 0;
  int frames = 0;
  while (frames < 6) {
    auto f = v.read();
    ASSERT_TRUE(f) << "after " << frames << " frames";
    ASSERT_EQ(f->kind, 1);
    if (f->payload[0] != 2) continue;  // video only
    const Bytes& p = f->payload;
    EXPECT_EQ(get32(p, 1), generation);
    const std::uint32_t id = get32(p, 5);
    const std::uint64_t pts = get64(p, 9);
    if (last_id) {
      EXPECT_GT(id, *last_id);
      EXPECT_GT(pts, last_pts);
    }
    last_id = id;
    last_pts = pts;
    const Bytes au(p.begin() + 18, p.end());
    const auto types = nal_types(au);
    ASSERT_TRUE(types) << "frame " << frames;
    if (frames == 0) {
      EXPECT_EQ(p[17], 1);
      ASSERT_GE(types->size(), 3u);
      EXPECT_EQ((std::vector<int>(types->begin(), types->begin() + 3)), (std::vector<int>{7, 8, 5}));
    } else if (p[17] == 0) {
      for (int t : *types) EXPECT_TRUE(t != 7 && t != 8) << "a delta frame carries parameter sets";
    }
    out.write(reinterpret_cast<const char*>(au.data()), static_cast<std::streamsize>(au.size()));
    ++frames;
    bounds[0] = bounds[0].get<double>() + 8;
    control(control_path, {{"op", "window"}, {"window", (*moving)["window"]}, {"bounds", bounds}});
  }
  out.close();

  const std::string file = stream_file.string();
  const std::string probed = run("ffprobe -v error -select_streams v:0 -show_entries stream=width,height,profile,level "
                                 "-of default=noprint_wrappers=1 '" + file + "' 2>&1");
  for (const char* fact : {"width=1728\n", "height=1080\n", "profile=Main\n", "level=42\n"}) {
    EXPECT_NE(probed.find(fact), std::string::npos) << fact << " in " << probed;
  }
  EXPECT_EQ(run("ffmpeg -nostdin -v error -f h264 -i '" + file + "' -f null - 2>&1; echo status=$?"), "status=0\n");

  // Seven more fill the eight places; the ninth is refused at once.
  std::vector<std::unique_ptr<Viewer>> others;
  for (int i = 0; i < 7; ++i) {
    others.push_back(std::make_unique<Viewer>(socket));
    ASSERT_TRUE(others.back()->replied);
    others.back()->hello(token);
    auto welcomed = others.back()->read();
    ASSERT_TRUE(welcomed && welcomed->payload[0] == 1) << i;
  }
  Viewer ninth(socket);
  ASSERT_TRUE(ninth.replied);
  ninth.hello(token);
  auto error = ninth.read();
  ASSERT_TRUE(error);
  ASSERT_EQ(error->payload[0], 8);
  EXPECT_EQ(std::string(error->payload.begin() + 7, error->payload.end()), "This Mac already streams to 8 viewers");
  auto closing = ninth.read();
  ASSERT_TRUE(closing);
  EXPECT_EQ(closing->kind, 2);
  EXPECT_EQ(closing->payload[0] | (closing->payload[1] << 8), 1011);
  EXPECT_EQ(std::string(closing->payload.begin() + 2, closing->payload.end()), "This Mac already streams to 8 viewers");
  EXPECT_FALSE(ninth.read());

  const json after = control(control_path, {{"op", "world"}})["ok"];
  EXPECT_EQ(after["pointer"], before["pointer"]);
  EXPECT_EQ(after["front"], before["front"]);
  EXPECT_EQ(after["key_window"], before["key_window"]);
}

}  // namespace
