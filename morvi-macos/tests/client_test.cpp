// morvi-client against the built server, and against a service whose icon comes with a body; and
// every example of the reference in docs/ and of `morvi-client --help`, run as written against
// the built server on the default simulated desktop.
#include <fcntl.h>
#include <grp.h>
#include <poll.h>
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
#include <functional>
#include <iterator>
#include <optional>
#include <sstream>
#include <string>
#include <string_view>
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
#include "support/server_binary.h"
#include "temp_dir.h"

namespace {

namespace fs = std::filesystem;
using nlohmann::json;
using namespace std::chrono_literals;

fs::path built(const char* name) { return fs::read_symlink("/proc/self/exe").parent_path() / name; }

std::string read_file(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

struct Run {
  int status = -1;
  std::string out;
};

// The user a permission case runs as when the tests run as root, whom every folder lets write.
constexpr uid_t NOBODY = 65534;

// Runs morvi-client with `args` (after its name), in `cwd` when given; standard output captured, and
// standard error with it when asked. With `unprivileged`, a root test runs it as NOBODY, so that
// folder permissions bind it as they bind any user. A client still running after a minute is
// killed (status -1), so a hang fails the test.
Run client(const std::vector<std::string>& args, bool with_stderr = false, const fs::path& cwd = {},
           bool unprivileged = false) {
  Run run;
  int out[2];
  if (::pipe2(out, O_CLOEXEC) != 0) return run;
  std::vector<std::string> copies = args;
  std::string binary = built("morvi-client").string();
  std::vector<char*> argv{binary.data()};
  for (auto& a : copies) argv.push_back(a.data());
  argv.push_back(nullptr);
  const pid_t pid = ::fork();
  if (pid == 0) {
    ::dup2(out[1], STDOUT_FILENO);
    const int null = ::open("/dev/null", O_WRONLY);
    ::dup2(with_stderr ? out[1] : null, STDERR_FILENO);
    if (unprivileged && ::geteuid() == 0 &&
        (::setgroups(0, nullptr) != 0 || ::setresgid(NOBODY, NOBODY, NOBODY) != 0 ||
         ::setresuid(NOBODY, NOBODY, NOBODY) != 0)) {
      ::_exit(126);
    }
    if (!cwd.empty() && ::chdir(cwd.c_str()) != 0) ::_exit(127);
    ::alarm(60);
    ::execv(argv[0], argv.data());
    ::_exit(127);
  }
  ::close(out[1]);
  char buffer[65536];
  while (true) {
    const ssize_t n = ::read(out[0], buffer, sizeof buffer);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break;
    run.out.append(buffer, static_cast<std::size_t>(n));
  }
  ::close(out[0]);
  int status = 0;
  ::waitpid(pid, &status, 0);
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

  const fs::path out = dir_ / "out";
  fs::create_directory(out);
  const auto bytes_of = [](const fs::path& path) {
    std::ifstream saved(path, std::ios::binary);
    return std::vector<std::uint8_t>((std::istreambuf_iterator<char>(saved)), std::istreambuf_iterator<char>());
  };
  const auto icon = [&](const char* id) {
    return client({"--socket", socket_.string(), "--out", out.string(), "--id", id, "icon",
                   R"({"bundleIdentifier": "com.apple.Notes"})"},
                  true);
  };
  auto run = icon("4");
  EXPECT_EQ(run.status, 0);
  EXPECT_NE(run.out.find(R"({"bodies":[{"length":7,"role":"icon"}],"id":4,"result":{"icon":{"format":"png",)"
                         R"("height":48,"width":48}}})"
                         "\n"),
            std::string::npos)
      << run.out;
  EXPECT_NE(run.out.find(fmt::format("saved {} (7 bytes)\n", (out / "icon-4.png").string())), std::string::npos)
      << run.out;
  EXPECT_EQ(bytes_of(out / "icon-4.png"), png);

  // A later run with the same id never replaces what an earlier one saved: it takes the next free
  // name. A link planted at a name is not written through either.
  { std::ofstream(out / "icon-4.2.png") << "kept"; }
  fs::create_symlink(dir_ / "elsewhere.png", out / "icon-4.3.png");
  { std::ofstream(out / "icon-4.png", std::ios::app) << "!"; }
  run = icon("4");
  EXPECT_EQ(run.status, 0);
  EXPECT_NE(run.out.find(fmt::format("saved {} (7 bytes)\n", (out / "icon-4.4.png").string())), std::string::npos)
      << run.out;
  EXPECT_EQ(bytes_of(out / "icon-4.4.png"), png);
  auto earlier = png;
  earlier.push_back('!');
  EXPECT_EQ(bytes_of(out / "icon-4.png"), earlier);
  EXPECT_EQ(bytes_of(out / "icon-4.2.png"), (std::vector<std::uint8_t>{'k', 'e', 'p', 't'}));
  EXPECT_FALSE(fs::exists(dir_ / "elsewhere.png"));
  (*runtime)->shutdown(3s);
}

// A Unix-domain address for `path`.
sockaddr_un unix_address(const std::string& path) {
  sockaddr_un addr{};
  addr.sun_family = AF_UNIX;
  std::strncpy(addr.sun_path, path.c_str(), sizeof addr.sun_path - 1);
  return addr;
}

// A socket listening at `path` with `backlog`, or -1.
int listen_at(const std::string& path, int backlog) {
  const int listener = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  const auto addr = unix_address(path);
  if (::bind(listener, reinterpret_cast<const sockaddr*>(&addr), sizeof addr) != 0 || ::listen(listener, backlog) != 0) {
    ::close(listener);
    return -1;
  }
  return listener;
}

// A peer that answers one connection with a fixed reply header followed by `bodies`, the bytes of
// its bodies; `before` runs once the connection is accepted, before the reply goes.
void answer_once(const std::string& path, const std::string& header, const std::string& bodies = {},
                 std::function<void()> before = {}) {
  const int listener = listen_at(path, 1);
  ASSERT_GE(listener, 0);
  std::thread([listener, header, bodies, before] {
    int peer = ::accept(listener, nullptr, nullptr);
    if (before) before();
    unsigned char prefix[4];
    std::uint32_t n = static_cast<std::uint32_t>(header.size());
    for (int i = 0; i < 4; ++i) prefix[i] = static_cast<unsigned char>(n >> (8 * i));
    [[maybe_unused]] auto a = ::write(peer, prefix, 4);
    [[maybe_unused]] auto b = ::write(peer, header.data(), header.size());
    [[maybe_unused]] auto c = ::write(peer, bodies.data(), bodies.size());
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

// A role names the file only through its first 64 plain characters, so no role makes a name the
// system refuses; the bodies of one reply are told apart by their index and a taken name by a
// dotted number, which no index can be mistaken for.
TEST_F(Client, ABodyRoleMakesAShortPlainNameAndATakenOneGetsANumber) {
  const std::string long_role(300, 'x');
  const std::string header =
      json{{"bodies", {{{"length", 3}, {"role", long_role}}, {{"length", 2}, {"role", "../up"}}}}, {"id", 7}, {"result", {}}}
          .dump();
  const std::vector<std::pair<std::string, std::string>> expected[] = {
      {{std::string(64, 'x') + "-7-0.bin", "abc"}, {"___up-7-1.bin", "de"}},
      {{std::string(64, 'x') + "-7-0.2.bin", "abc"}, {"___up-7-1.2.bin", "de"}},
  };
  for (const auto& files : expected) {
    const auto peer = dir_ / "peer.sock";
    fs::remove(peer);
    answer_once(peer.string(), header, "abcde");
    const auto run = client({"--socket", peer.string(), "--out", dir_.string(), "--id", "7", "status"}, true);
    EXPECT_EQ(run.status, 0) << run.out;
    for (const auto& [name, bytes] : files) {
      EXPECT_EQ(read_file(dir_ / name), bytes) << name << "\n" << run.out;
    }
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

// Folders a client run as another user can reach (dir_ opened to all), and the ones it may not
// write to or reach: `locked` (read-only) and `sealed` (no access at all). Owned by the test's user,
// so the modes bind the client both when it runs as that user and when a root test runs it as NOBODY.
class Unwritable : public Client {
 protected:
  void SetUp() override {
    Client::SetUp();
    fs::permissions(dir_, fs::perms::owner_all | fs::perms::group_read | fs::perms::group_exec |
                              fs::perms::others_read | fs::perms::others_exec);
    fs::create_directory(dir_ / "locked");
    fs::permissions(dir_ / "locked", fs::perms::owner_read | fs::perms::owner_exec | fs::perms::group_read |
                                         fs::perms::group_exec | fs::perms::others_read | fs::perms::others_exec);
    fs::create_directories(dir_ / "sealed" / "inside");
    fs::permissions(dir_ / "sealed", fs::perms::none);
  }
  void TearDown() override {
    fs::permissions(dir_ / "locked", fs::perms::owner_all);
    fs::permissions(dir_ / "sealed", fs::perms::owner_all);
  }
  // Lets the other user connect to a socket the test listens on.
  void open_to_all(const fs::path& socket) { fs::permissions(socket, fs::perms::all); }
};

// A body that could not be saved is refused before the request is sent, with the reason: the
// listener sees no connection. The current folder is checked only for a method that can answer
// with bodies.
TEST_F(Unwritable, AnOutThatIsNoWritableFolderIsRefusedBeforeSending) {
  const int listener = listen_at(socket_.string(), 16);
  ASSERT_GE(listener, 0);
  open_to_all(socket_);
  { std::ofstream(dir_ / "a-file") << "x"; }
  const std::string icon = R"({"bundleIdentifier": "com.apple.Notes"})";
  struct Case {
    std::vector<std::string> args;  // after --socket and --timeout
    fs::path cwd;
    std::string message;
  };
  const auto out = [](const fs::path& path, const char* problem) {
    return fmt::format("--out '{}': {}; nothing was sent", path.string(), problem);
  };
  const Case cases[] = {
      {{"--out", (dir_ / "missing").string(), "status"}, dir_, out(dir_ / "missing", "no such folder")},
      {{"--out", (dir_ / "missing" / "deeper").string(), "status"}, dir_,
       out(dir_ / "missing" / "deeper", "no such folder")},
      {{"--out", "", "status"}, dir_, out("", "no such folder")},
      {{"--out", (dir_ / "a-file").string(), "status"}, dir_, out(dir_ / "a-file", "not a folder")},
      {{"--out", (dir_ / "a-file" / "deeper").string(), "status"}, dir_,
       out(dir_ / "a-file" / "deeper", "cannot be reached (Not a directory)")},
      {{"--out", (dir_ / "locked").string(), "status"}, dir_, out(dir_ / "locked", "cannot be written to (Permission denied)")},
      {{"--out", (dir_ / "sealed" / "inside").string(), "status"}, dir_,
       out(dir_ / "sealed" / "inside", "cannot be reached (Permission denied)")},
      {{"icon", icon}, dir_ / "locked",
       "the current folder (the default --out): cannot be written to (Permission denied); nothing was sent"},
      {{"observe", R"({"target": {"kind": "screen"}})"}, dir_ / "locked",
       "the current folder (the default --out): cannot be written to (Permission denied); nothing was sent"},
  };
  for (const auto& c : cases) {
    std::vector<std::string> args{"--socket", socket_.string(), "--timeout", "2"};
    args.insert(args.end(), c.args.begin(), c.args.end());
    const auto run = client(args, true, c.cwd, true);
    EXPECT_EQ(run.status, 2) << c.message;
    EXPECT_EQ(run.out, "morvi-client: " + c.message + "\n");
  }
  pollfd pending{listener, POLLIN, 0};
  EXPECT_EQ(::poll(&pending, 1, 0), 0) << "a connection was made";
  ::close(listener);
}

// A method whose reply has no bodies needs no writable folder: a start-up probe of `status` works
// from wherever its user stands.
TEST_F(Unwritable, StatusWorksFromAFolderNobodyCanWrite) {
  const std::string reply = R"({"bodies":[],"id":1,"result":{"platform":"macos"}})";
  answer_once(socket_.string(), reply);
  open_to_all(socket_);
  const auto run = client({"--socket", socket_.string(), "--timeout", "5", "status"}, true, dir_ / "locked", true);
  EXPECT_EQ(run.status, 0) << run.out;
  EXPECT_EQ(run.out, reply + "\n");
}

// A folder that stops taking files after the request went: the reply is printed, then the failed
// save is reported with status 2, since the request acted but its body is lost.
TEST_F(Unwritable, ABodyThatCannotBeSavedIsStatusTwoAfterThePrintedReply) {
  const fs::path out = dir_ / "closing";
  fs::create_directory(out);
  fs::permissions(out, fs::perms::all);
  const std::string header = R"({"bodies":[{"length":3,"role":"icon"}],"id":1,"result":{}})";
  answer_once(socket_.string(), header, "png", [out] {
    fs::permissions(out, fs::perms::owner_read | fs::perms::owner_exec | fs::perms::group_read |
                             fs::perms::group_exec | fs::perms::others_read | fs::perms::others_exec);
  });
  open_to_all(socket_);
  const auto run = client({"--socket", socket_.string(), "--timeout", "5", "--out", out.string(), "icon", "{}"}, true,
                          dir_, true);
  EXPECT_EQ(run.status, 2) << run.out;
  EXPECT_EQ(run.out, fmt::format("{}\nmorvi-client: cannot write '{}': Permission denied\n", header,
                                 (out / "icon-1.png").string()));
  EXPECT_FALSE(fs::exists(out / "icon-1.png"));
}

// ---- the examples of the reference and of --help -----------------------------------------------
//
// An example is a command line "$ morvi-client ARGS" (continued on the next lines while a quote is
// open) and, in the reference, the lines it prints, up to the next command, blank line or the end
// of its ```console block. In those lines "..." stands for any text (epochs, times, image sizes).
// Examples of one file run in order on one fresh server, as a newcomer would type them.

struct Example {
  std::string place;  // file:line, for the failure message
  std::vector<std::string> args;
  std::vector<std::string> expected;
};

// The words of a command as a shell splits them: '...' literal, "..." and bare words with $NAME
// taken from the environment, # starting a comment.
std::vector<std::string> shell_words(std::string_view command) {
  std::vector<std::string> out;
  std::string word;
  bool in_word = false;
  auto expand = [&](std::size_t& i) {
    std::size_t end = i + 1;
    while (end < command.size() && (std::isalnum(static_cast<unsigned char>(command[end])) || command[end] == '_')) ++end;
    const char* value = std::getenv(std::string(command.substr(i + 1, end - i - 1)).c_str());
    word += value != nullptr ? value : "";
    i = end - 1;
  };
  for (std::size_t i = 0; i < command.size(); ++i) {
    const char c = command[i];
    if (c == '\'') {
      // A quote left open takes the rest of the command, as the shell's prompt for more would.
      const auto end = command.find('\'', i + 1);
      word += command.substr(i + 1, end == std::string_view::npos ? std::string_view::npos : end - i - 1);
      in_word = true;
      if (end == std::string_view::npos) break;
      i = end;
    } else if (c == '"') {
      for (++i; i < command.size() && command[i] != '"'; ++i) {
        if (command[i] == '$') {
          expand(i);
        } else {
          word += command[i];
        }
      }
      in_word = true;
    } else if (c == '$') {
      expand(i);
      in_word = true;
    } else if (c == '#' && !in_word) {
      break;
    } else if (std::isspace(static_cast<unsigned char>(c)) || (c == '\\' && i + 1 < command.size() && command[i + 1] == '\n')) {
      if (in_word) out.push_back(std::move(word));
      word.clear();
      in_word = false;
    } else {
      word += c;
      in_word = true;
    }
  }
  if (in_word) out.push_back(std::move(word));
  return out;
}

// Whether a quote is still open at the end of `text`; a "#" that starts a word outside quotes
// starts a comment, whose apostrophes open nothing.
bool quote_open(std::string_view text) {
  char open = 0;
  for (std::size_t i = 0; i < text.size(); ++i) {
    const char c = text[i];
    if (open != 0) {
      if (c == open) open = 0;
    } else if (c == '\'' || c == '"') {
      open = c;
    } else if (c == '#' && (i == 0 || std::isspace(static_cast<unsigned char>(text[i - 1])))) {
      break;
    }
  }
  return open != 0;
}

// The examples of `text`: in ```console blocks when `fenced`, else every "$ " line (--help).
std::vector<Example> examples_in(const std::string& text, const std::string& name, bool fenced) {
  std::vector<Example> out;
  std::istringstream in(text);
  std::string line;
  int number = 0;
  bool inside = !fenced;
  bool taking = false;  // lines after a command are its output
  while (std::getline(in, line)) {
    ++number;
    if (fenced && line.starts_with("```")) {
      inside = !inside && line == "```console";
      taking = false;
      continue;
    }
    if (!inside) continue;
    const auto start = line.find_first_not_of(' ');
    if (start != std::string::npos && line.compare(start, 2, "$ ") == 0) {
      std::string command = line.substr(start + 2);
      const int first = number;
      while ((quote_open(command) || command.ends_with("\\")) && std::getline(in, line)) {
        ++number;
        command += "\n" + line;
      }
      out.push_back({fmt::format("{}:{}", name, first), shell_words(command), {}});
      taking = true;
    } else if (start == std::string::npos) {
      taking = false;
    } else if (taking && fenced) {
      out.back().expected.push_back(line);
    }
  }
  return out;
}

// Whether `text` is `pattern` with each "..." standing for any run of characters.
bool matches(std::string_view pattern, std::string_view text) {
  std::vector<std::string_view> parts;
  for (std::size_t at = 0;;) {
    const auto dots = pattern.find("...", at);
    parts.push_back(pattern.substr(at, dots == std::string_view::npos ? std::string_view::npos : dots - at));
    if (dots == std::string_view::npos) break;
    at = dots + 3;
  }
  if (parts.size() == 1) return text == pattern;
  if (!text.starts_with(parts.front()) || !text.ends_with(parts.back()) ||
      text.size() < parts.front().size() + parts.back().size()) {
    return false;
  }
  std::size_t at = parts.front().size();
  const std::size_t end = text.size() - parts.back().size();
  for (std::size_t i = 1; i + 1 < parts.size(); ++i) {
    const auto found = text.substr(0, end).find(parts[i], at);
    if (found == std::string_view::npos) return false;
    at = found + parts[i].size();
  }
  return true;
}

// ---- --control's own refusals and the connection's time-out -------------------------------------

// A listening socket at `path` that accepts nobody, its backlog filled: a connect to it waits.
int full_listener(const std::string& path, std::vector<int>& queued) {
  const int listener = listen_at(path, 0);
  if (listener < 0) return -1;
  const auto addr = unix_address(path);
  for (int i = 0; i < 64; ++i) {
    int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
    if (::connect(fd, reinterpret_cast<const sockaddr*>(&addr), sizeof addr) != 0) {
      ::close(fd);
      break;
    }
    queued.push_back(fd);
  }
  return listener;
}

// A control socket that answers one request line with {"ok": {"line": the line it read}}.
void echo_line_once(const std::string& path) {
  const int listener = listen_at(path, 1);
  ASSERT_GE(listener, 0);
  std::thread([listener] {
    int peer = ::accept(listener, nullptr, nullptr);
    std::string line;
    char c = 0;
    while (::read(peer, &c, 1) == 1 && c != '\n') line += c;
    const std::string answer = json{{"ok", {{"line", line}}}}.dump() + "\n";
    [[maybe_unused]] auto n = ::write(peer, answer.data(), answer.size());
    ::close(peer);
    ::close(listener);
  }).detach();
}

TEST_F(Client, ControlModeRefusesWhatItCannotSendAsGiven) {
  // An empty --control path is refused, not taken as "no --control" with a server at hand.
  answer_once(socket_.string(), R"({"bodies":[],"id":1,"result":{}})");
  ::setenv("MORVI_SOCKET", socket_.c_str(), 1);
  const auto empty = client({"--control", "", R"({"op":"world"})"}, true, dir_);
  EXPECT_EQ(empty.status, 2);
  EXPECT_NE(empty.out.find("--control"), std::string::npos) << empty.out;
  ::unsetenv("MORVI_SOCKET");
  EXPECT_EQ(client({"--socket", socket_.string(), "status"}, false, dir_).status, 0);  // it was there to be had

  // Server options mean nothing there; a request that is not JSON is not mended into one.
  const auto control = (dir_ / "nobody.sock").string();
  const std::pair<std::vector<std::string>, std::string> refused[] = {
      {{"--control", control, "--socket", socket_.string(), "{}"}, "--socket cannot be given with --control"},
      {{"--id", "3", "--control", control, "{}"}, "--id cannot be given with --control"},
      {{"--control", control, "--out", dir_.string(), "{}"}, "--out cannot be given with --control"},
      {{"--control", control, "{\"op\": \"wor\nld\"}"}, "the --control request is not valid JSON"},
      {{"--control", control, "{\"op\": "}, "the --control request is not valid JSON"},
  };
  for (const auto& [args, message] : refused) {
    const auto run = client(args, true, dir_);
    EXPECT_EQ(run.status, 2) << message;
    EXPECT_NE(run.out.find(message), std::string::npos) << run.out;
  }

  // JSON written over several lines goes as one compact line.
  echo_line_once(control);
  const auto sent = client({"--control", control, "{\"op\":\n  \"world\",\n \"a\": [1, 2.5]}"}, false, dir_);
  EXPECT_EQ(sent.status, 0);
  EXPECT_EQ(sent.out, R"({"ok":{"line":"{\"a\":[1,2.5],\"op\":\"world\"}"}})" "\n");
}

TEST_F(Client, TheTimeOutBoundsAConnectToASocketThatAcceptsNobody) {
  std::vector<int> queued;
  const int listener = full_listener(socket_.string(), queued);
  ASSERT_GE(listener, 0);
  for (const auto& args : {std::vector<std::string>{"--socket", socket_.string(), "--timeout", "0.5", "status"},
                           std::vector<std::string>{"--control", socket_.string(), "--timeout", "0.5", R"({"op":"world"})"}}) {
    const auto run = client(args, true, dir_);
    EXPECT_EQ(run.status, 2) << args[0];
    EXPECT_NE(run.out.find("timed out connecting to"), std::string::npos) << run.out;
  }
  for (int fd : queued) ::close(fd);
  ::close(listener);
}

class Examples : public ::testing::Test {
 protected:
  void SetUp() override {
    fs::create_directory(dir_ / "state", ignored_);
    ::setenv("MORVI_SOCKET", (dir_ / "morvi.sock").c_str(), 1);
    ::setenv("MORVI_SIM_CONTROL", (dir_ / "control.sock").c_str(), 1);
  }

  // Runs every example in order on a fresh server. With `check_output`, each prints what is shown;
  // else (--help, which shows no output) each gets a success reply.
  void run_all(const std::vector<Example>& examples, bool check_output) {
    ASSERT_FALSE(examples.empty());
    test::ServerBinary server((dir_ / "morvi.sock").string(), (dir_ / "control.sock").string(),
                              {{"MORVI_SIM_STATE_DIR", (dir_ / "state").string()}});
    ASSERT_TRUE(server.serving());
    for (const auto& example : examples) {
      SCOPED_TRACE(example.place);
      ASSERT_GE(example.args.size(), 1u);
      ASSERT_EQ(example.args.front(), "morvi-client");
      const auto run = client({example.args.begin() + 1, example.args.end()}, false, dir_);
      std::vector<std::string> lines;
      std::istringstream printed(run.out);
      for (std::string line; std::getline(printed, line);) lines.push_back(line);
      if (!check_output) {
        EXPECT_EQ(run.status, 0) << run.out;
        continue;
      }
      const auto answer = nlohmann::json::parse(run.out, nullptr, false);
      EXPECT_EQ(run.status, answer.is_object() && answer.contains("error") ? 1 : 0) << run.out;
      ASSERT_EQ(lines.size(), example.expected.size()) << run.out;
      for (std::size_t i = 0; i < lines.size(); ++i) {
        EXPECT_TRUE(matches(example.expected[i], lines[i])) << "shown:   " << example.expected[i] << "\nprinted: " << lines[i];
      }
    }
  }

  morvi_testing::TempDir temp_{"morvi-examples-test"};
  const fs::path& dir_ = temp_.path();
  std::error_code ignored_;
};

TEST(ExampleFormat, DotsStandForAnyTextAndQuotesKeepWordsWhole) {
  EXPECT_TRUE(matches(R"({"epoch":...,"id":1})", R"({"epoch":12,"id":1})"));
  EXPECT_TRUE(matches("a...b...c", "abc"));
  EXPECT_TRUE(matches("a...a", "aa"));
  EXPECT_FALSE(matches("a...a", "a"));
  EXPECT_FALSE(matches("a...b", "ab!"));
  EXPECT_FALSE(matches("exact", "exactly"));
  ::setenv("MORVI_EXAMPLE_WORD", "here", 1);
  EXPECT_EQ(shell_words(R"(morvi-client --control "$MORVI_EXAMPLE_WORD" '{"a": "b c"}' # note)"),
            (std::vector<std::string>{"morvi-client", "--control", "here", R"({"a": "b c"})"}));
  const auto found = examples_in("text\n```console\n$ morvi-client x '{\n \"a\": 1}'\nout ...\n\n```\n", "f", true);
  ASSERT_EQ(found.size(), 1u);
  EXPECT_EQ(found[0].place, "f:3");
  EXPECT_EQ(found[0].args, (std::vector<std::string>{"morvi-client", "x", "{\n \"a\": 1}"}));
  EXPECT_EQ(found[0].expected, (std::vector<std::string>{"out ..."}));
}

TEST(ExampleFormat, AnUnclosedQuoteEndsTheWord) {
  EXPECT_EQ(shell_words("morvi-client x '{\"a\": 1}"), (std::vector<std::string>{"morvi-client", "x", "{\"a\": 1}"}));
  EXPECT_TRUE(quote_open("morvi-client x '{"));
  EXPECT_FALSE(quote_open("morvi-client world   # the person's view"));
  EXPECT_TRUE(quote_open("morvi-client a#b 'c"));
}

TEST_F(Examples, EveryExampleOfTheReferenceAnswersAsShown) {
  const fs::path file = fs::path(MORVI_DOCS_DIR) / "reference.md";
  run_all(examples_in(read_file(file), file.filename().string(), true), true);
}

TEST_F(Examples, EveryExampleOfTheControlSocketPageAnswersAsShown) {
  const fs::path file = fs::path(MORVI_DOCS_DIR) / "control-socket.md";
  run_all(examples_in(read_file(file), file.filename().string(), true), true);
}

TEST_F(Examples, EveryExampleOfHelpIsAnswered) {
  const auto help = client({"--help"});
  ASSERT_EQ(help.status, 0);
  run_all(examples_in(help.out, "--help", false), false);
}

}  // namespace
