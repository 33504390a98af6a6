// The built morvi-macos binary from outside: command line, signals, socket file, parent's exit.
#include <gtest/gtest.h>

#include <csignal>
#include <fcntl.h>
#include <filesystem>
#include <fstream>
#include <poll.h>
#include <sys/prctl.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <optional>
#include <string>
#include <thread>
#include <functional>
#include <vector>

#include <nlohmann/json.hpp>

#include "support/ipc_client.h"
#include "support/ipc_server.h"

namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

// A started binary with its standard error on a pipe.
struct Process {
  pid_t pid = -1;
  int err = -1;

  static Process start(const std::vector<std::string>& args, const std::string& scene = {}) {
    int pipe_fds[2];
    if (::pipe2(pipe_fds, O_CLOEXEC) != 0) return {};
    std::vector<char*> argv;
    std::string binary = MORVI_MACOS_BINARY;
    argv.push_back(binary.data());
    std::vector<std::string> copies = args;
    for (auto& a : copies) argv.push_back(a.data());
    argv.push_back(nullptr);
    const pid_t pid = ::fork();
    if (pid == 0) {
      ::dup2(pipe_fds[1], STDERR_FILENO);
      if (!scene.empty()) ::setenv("MORVI_SIM_SCENE", scene.c_str(), 1);
      ::execv(argv[0], argv.data());
      ::_exit(127);
    }
    ::close(pipe_fds[1]);
    return Process{pid, pipe_fds[0]};
  }

  // Exit status (or 128 + signal), within a real-time safety limit.
  std::optional<int> wait(std::chrono::milliseconds limit = 30s) {
    const auto deadline = std::chrono::steady_clock::now() + limit;
    while (std::chrono::steady_clock::now() < deadline) {
      int status = 0;
      const pid_t done = ::waitpid(pid, &status, WNOHANG);
      if (done == pid) {
        pid = -1;
        if (WIFEXITED(status)) return WEXITSTATUS(status);
        if (WIFSIGNALED(status)) return 128 + WTERMSIG(status);
        return std::nullopt;
      }
      std::this_thread::sleep_for(10ms);
    }
    return std::nullopt;
  }

  std::string stderr_text() {
    std::string out;
    char buffer[4096];
    while (true) {
      pollfd p{err, POLLIN, 0};
      if (::poll(&p, 1, 5000) <= 0) break;
      const ssize_t n = ::read(err, buffer, sizeof(buffer));
      if (n <= 0) break;
      out.append(buffer, static_cast<std::size_t>(n));
    }
    return out;
  }

  ~Process() {
    if (pid > 0) {
      ::kill(pid, SIGKILL);
      ::waitpid(pid, nullptr, 0);
    }
    if (err >= 0) ::close(err);
  }
};

// Waits until the server at `path` answers a request: it is then serving, and its signal handling
// is in place.
bool answers(const std::string& path, std::chrono::milliseconds limit = 30s) {
  const auto deadline = std::chrono::steady_clock::now() + limit;
  while (std::chrono::steady_clock::now() < deadline) {
    if (fs::exists(fs::symlink_status(path))) {
      test::Client c(path);
      if (c.connected()) {
        c.send_frame(test::request(1, "status"));
        if (c.read_reply()) return true;
      }
    }
    std::this_thread::sleep_for(20ms);
  }
  return false;
}

TEST(CommandLine, RefusalsPrintTheErrorAndExit1) {
  test::TempDir dir;
  fs::create_directory(dir.path() / "open");
  fs::permissions(dir.path() / "open", fs::perms(0750));
  fs::create_directory_symlink(dir.path(), dir.path() / "link");
  fs::create_directory(dir.path() / "x");
  const std::string usage = "BadParams: Usage: morvi-macos --socket <path> | morvi-macos keep-awake [--clear]\n";
  const std::string socket = (dir.path() / "s").string();
  struct Case {
    std::vector<std::string> args;
    std::string text;
  };
  const Case cases[] = {
      {{}, usage},
      {{"--socket"}, "BadParams: An explicit socket path is required\n"},
      {{"--socket", ""}, "BadParams: An explicit socket path is required\n"},
      {{"--socket", socket, "extra"}, "BadParams: Unexpected command-line argument\n"},
      {{"--Socket", socket}, usage},
      {{"serve"}, usage},
      {{"keep-awake", "--CLEAR"}, usage},
      {{"keep-awake", "--clear", "extra"}, "BadParams: Unexpected command-line argument\n"},
      {{"--socket", (dir.path() / "open" / "s").string()},
       "BadParams: Socket parent must be an existing owner-only directory owned by this user\n"},
      {{"--socket", (dir.path() / "link" / "." / "s").string()},
       "BadParams: Socket parent must be an existing owner-only directory owned by this user\n"},
      // The link's target holds "x", yet "link/x/.." names the link.
      {{"--socket", (dir.path() / "link" / "x" / ".." / "s").string()},
       "BadParams: Socket parent must be an existing owner-only directory owned by this user\n"},
  };
  for (const auto& c : cases) {
    auto p = Process::start(c.args);
    EXPECT_EQ(p.wait(), 1) << c.text;
    EXPECT_EQ(p.stderr_text(), c.text);
  }
  EXPECT_FALSE(fs::exists(socket));
}

// The default scene with one change, written into `dir`.
std::string scene_with(const fs::path& dir, const std::function<void(nlohmann::json&)>& edit) {
  std::ifstream in(MORVI_DEFAULT_SCENE_FILE);
  auto scene = nlohmann::json::parse(in);
  edit(scene);
  const auto path = dir / "scene.json";
  std::ofstream(path) << scene.dump();
  return path.string();
}

TEST(StartUp, AnOlderSystemIsRefusedBeforeTheSocketExists) {
  test::TempDir dir;
  const auto scene = scene_with(dir.path(), [](nlohmann::json& s) { s["os"]["major"] = 13; });
  const std::string socket = (dir.path() / "s").string();
  auto p = Process::start({"--socket", socket}, scene);
  EXPECT_EQ(p.wait(), 1);
  EXPECT_EQ(p.stderr_text(), "Unsupported: Native computer use requires macOS 14 or later\n");
  EXPECT_FALSE(fs::exists(fs::symlink_status(socket)));
}

TEST(StartUp, WithoutListenAccessTheServerWarnsAndServes) {
  test::TempDir dir;
  const auto scene = scene_with(dir.path(), [](nlohmann::json& s) { s["permissions"]["listen_event"] = false; });
  const std::string socket = (dir.path() / "s").string();
  auto p = Process::start({"--socket", socket}, scene);
  ASSERT_TRUE(answers(socket));
  ::kill(p.pid, SIGTERM);
  EXPECT_EQ(p.wait(), 0);
  EXPECT_EQ(p.stderr_text(),
            "PermissionDenied: Listen-only session event tap could not be created; input requests will be refused "
            "until restart\n");
}

TEST(Shutdown, ASignalEndsTheServerWithStatus0AndRemovesTheSocket) {
  for (int signal : {SIGTERM, SIGINT}) {
    test::TempDir dir;
    const std::string socket = (dir.path() / "s").string();
    auto p = Process::start({"--socket", socket});
    ASSERT_TRUE(answers(socket));
    struct stat st {};
    ASSERT_EQ(::lstat(socket.c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0600u);
    // A connection waiting for its next request does not hold shutdown up.
    test::Client waiting(socket);
    ::kill(p.pid, signal);
    EXPECT_EQ(p.wait(), 0) << signal;
    EXPECT_FALSE(fs::exists(fs::symlink_status(socket))) << signal;
  }
}

TEST(StartUp, APathWithDotDotThroughNoLinkIsServed) {
  test::TempDir dir;
  fs::create_directory(dir.path() / "x");  // of any mode: the parent is the folder that holds it
  const std::string socket = (dir.path() / "s").string();
  auto p = Process::start({"--socket", (dir.path() / "x" / ".." / "s").string()});
  ASSERT_TRUE(answers(socket));
  ::kill(p.pid, SIGTERM);
  EXPECT_EQ(p.wait(), 0);
  EXPECT_FALSE(fs::exists(fs::symlink_status(socket)));
}

TEST(Shutdown, ASignalAsSoonAsTheSocketExistsStillRemovesIt) {
  // The socket is bound while the server is still starting; a signal then must be caught, not end
  // the process by its default action with the socket file left behind.
  for (int round = 0; round < 5; ++round) {
    test::TempDir dir;
    const std::string socket = (dir.path() / "s").string();
    auto p = Process::start({"--socket", socket});
    const auto limit = std::chrono::steady_clock::now() + 30s;
    while (!fs::exists(fs::symlink_status(socket)) && std::chrono::steady_clock::now() < limit) {
      std::this_thread::yield();
    }
    ::kill(p.pid, SIGTERM);
    EXPECT_EQ(p.wait(), 0) << round;
    EXPECT_FALSE(fs::exists(fs::symlink_status(socket))) << round;
  }
}

TEST(Shutdown, SignalsAfterTheFirstChangeNothing) {
  // The host may signal again while the server is already shutting down; each later delivery must
  // find the signal still caught, not its default action.
  test::TempDir dir;
  const std::string socket = (dir.path() / "s").string();
  auto p = Process::start({"--socket", socket});
  ASSERT_TRUE(answers(socket));
  std::optional<int> status;
  for (int i = 0; i < 200000 && !status; ++i) {
    ::kill(p.pid, i % 2 == 0 ? SIGTERM : SIGINT);
    std::this_thread::sleep_for(50us);
    int raw = 0;
    if (::waitpid(p.pid, &raw, WNOHANG) == p.pid) {
      p.pid = -1;
      status = WIFEXITED(raw) ? WEXITSTATUS(raw) : 128 + WTERMSIG(raw);
    }
  }
  EXPECT_EQ(status, 0);
  EXPECT_FALSE(fs::exists(fs::symlink_status(socket)));
}

TEST(Shutdown, ASocketFileReplacedByAnotherIsLeftAlone) {
  test::TempDir dir;
  const std::string socket = (dir.path() / "s").string();
  auto p = Process::start({"--socket", socket});
  ASSERT_TRUE(answers(socket));
  fs::remove(socket);
  { std::ofstream(socket) << "not yours"; }
  ::kill(p.pid, SIGTERM);
  EXPECT_EQ(p.wait(), 0);
  EXPECT_TRUE(fs::is_regular_file(socket));
}

std::string stderr_target(pid_t pid) {
  std::error_code ec;
  return fs::read_symlink("/proc/" + std::to_string(pid) + "/fd/2", ec).string();
}

TEST(ParentWatch, WhenTheParentDiesStderrFallsSilentAndServingGoesOn) {
  // The server is started by a middle process that the test then kills; as subreaper the test
  // inherits the server and can reap it.
  ASSERT_EQ(::prctl(PR_SET_CHILD_SUBREAPER, 1), 0);
  test::TempDir dir;
  const std::string socket = (dir.path() / "s").string();
  int pid_pipe[2];
  int err_pipe[2];
  ASSERT_EQ(::pipe(pid_pipe), 0);
  ASSERT_EQ(::pipe(err_pipe), 0);
  const pid_t middle = ::fork();
  if (middle == 0) {
    const pid_t server = ::fork();
    if (server == 0) {
      ::dup2(err_pipe[1], STDERR_FILENO);
      ::execl(MORVI_MACOS_BINARY, MORVI_MACOS_BINARY, "--socket", socket.c_str(), nullptr);
      ::_exit(127);
    }
    (void)!::write(pid_pipe[1], &server, sizeof(server));
    while (true) ::pause();
  }
  ::close(err_pipe[1]);
  pid_t server = -1;
  ASSERT_EQ(::read(pid_pipe[0], &server, sizeof(server)), static_cast<ssize_t>(sizeof(server)));
  ASSERT_TRUE(answers(socket));
  EXPECT_EQ(stderr_target(server).rfind("pipe:", 0), 0u);

  ::kill(middle, SIGKILL);
  ::waitpid(middle, nullptr, 0);
  bool silenced = false;
  for (int i = 0; i < 1000 && !silenced; ++i) {
    silenced = stderr_target(server) == "/dev/null";
    if (!silenced) std::this_thread::sleep_for(10ms);
  }
  EXPECT_TRUE(silenced);
  EXPECT_TRUE(answers(socket, 10s));

  ::kill(server, SIGTERM);
  int status = 0;
  ASSERT_EQ(::waitpid(server, &status, 0), server);
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
  EXPECT_FALSE(fs::exists(fs::symlink_status(socket)));
  ::close(pid_pipe[0]);
  ::close(pid_pipe[1]);
  ::close(err_pipe[0]);
}

TEST(StartUp, DotDotThatTheSystemResolvesElsewhereIsRefused) {
  // "a/plink/.." is, for the system and every client, the public folder behind the link; and
  // "none/.." or "file/.." name nothing. Spelled out they all read as "a" or the temp dir, yet a
  // server that binds there serves at a path that the given one does not reach.
  test::TempDir dir;
  fs::create_directory(dir.path() / "a");
  fs::permissions(dir.path() / "a", fs::perms(0700));
  fs::create_directory(dir.path() / "pub");
  fs::permissions(dir.path() / "pub", fs::perms(0755));
  fs::create_directory(dir.path() / "pub" / "sub");
  fs::create_directory_symlink(dir.path() / "pub" / "sub", dir.path() / "a" / "plink");
  std::ofstream(dir.path() / "file") << "";
  const fs::path cases[] = {dir.path() / "a" / "plink" / ".." / "s", dir.path() / "none" / ".." / "s",
                            dir.path() / "file" / ".." / "s"};
  for (const auto& given : cases) {
    auto p = Process::start({"--socket", given.string()});
    const auto status = p.wait(5s);
    EXPECT_EQ(status, std::optional<int>(1)) << given;
    EXPECT_FALSE(fs::exists(fs::symlink_status(dir.path() / "a" / "s"))) << given;
    EXPECT_FALSE(fs::exists(fs::symlink_status(dir.path() / "s"))) << given;
    if (!status) {
      ::kill(p.pid, SIGTERM);
      p.wait();
    }
  }
}
}  // namespace
