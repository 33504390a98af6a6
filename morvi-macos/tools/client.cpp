// morvi-client: sends one request to a morvi-macos socket, prints the reply header on standard
// output and saves the reply's bodies to files. For people trying the server and for tests.
//
//   morvi-client [--socket PATH] [--out DIR] [--id N] [--timeout SECONDS] METHOD [PARAMS]
//   morvi-client --control PATH [--timeout SECONDS] LINE
//
// PARAMS is JSON (default: no params member). The socket defaults to $MORVI_SOCKET. Bodies are
// saved in DIR (default: the current directory) as <role>-<id>.<ext>, or <role>-<id>.2.<ext>,
// .3, ... when that name is taken: a file is never replaced. With --control, LINE (JSON)
// goes to the simulated desktop's control socket as one compact line and its one answer line is
// printed; --socket, --out and --id are refused there. Exit status: 0 for a success reply, 1 for
// an error reply, 2 when no reply could be had or a body of a printed reply could not be saved.
#include <fcntl.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <cctype>
#include <charconv>
#include <cmath>
#include <cerrno>
#include <chrono>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>
#include <system_error>
#include <vector>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

namespace {

using nlohmann::json;
using Clock = std::chrono::steady_clock;

constexpr const char* USAGE =
    "Usage: morvi-client [--socket PATH] [--out DIR] [--id N] [--timeout SECONDS] METHOD [PARAMS-JSON]\n"
    "       morvi-client --control PATH [--timeout SECONDS] REQUEST-JSON";

// --help: the options, then every method with one example. The examples run as they stand, in
// this order, on a fresh server on the default simulated desktop (a test runs them); numbers
// that come from earlier replies say where.
constexpr const char* HELP = R"(
Sends one request to morvi-macos and prints the reply header; bodies (an icon, a screenshot) are
saved as files named <role>-<id>.<ext>, each path reported on standard error. A name already
taken (by an earlier run) gets the first free number .2, .3, ... before the extension
(icon-1.2.png), so no file is ever replaced. With --control, sends one line to the simulated
desktop's control socket instead and prints its answer line.

  --socket PATH      the server's socket (default: $MORVI_SOCKET)
  --control PATH     the simulated desktop's control socket (the path in MORVI_SIM_CONTROL)
  --out DIR          where bodies are saved (default: the current directory); a DIR that is not
                     an existing folder you can write to is refused before anything is sent, as
                     is an unwritable current directory for icon, observe and run_actions
  --id N             the request id, 0 to 18446744073709551615 (default: 1)
  --timeout SECONDS  how long to wait for the connection and the whole reply (default: 30)

PARAMS-JSON is the method's params as JSON (default: none, which the server reads as {}).
Exit status: 0 for a success reply, 1 for an error reply, 2 when no reply could be had, an
option was refused, or a body could not be saved (the reply is printed before).
The methods, their records and errors, and the control socket: docs/reference.md and
docs/control-socket.md.

Methods, with one example each (pids, window numbers and targets are those of the default
desktop, as apps lists them; an epoch is the one the last observe of that target answered):
  status          the platform, the version and the permissions
    $ morvi-client status
  stop            takes control back from every agent: the running batch ends with "stopped",
                  agent cursors are hidden, the display may sleep; the server keeps serving
    $ morvi-client stop
  end             ends agent sessions: gives back their windows' space and hides their cursors
                  (all cursors, and lets the display sleep, with "everyone" or no "sessions")
    $ morvi-client end '{"everyone": true}'
  presence_style  the colours of the agent cursor's label
    $ morvi-client presence_style '{"accent": {"fill": "#1E88E5", "ink": "#FFFFFF"}}'
  apps            the running applications and their windows, each with its target
    $ morvi-client apps
  launch          starts an installed application (Calculator here, pid 10000108 once started)
    $ morvi-client launch '{"bundleIdentifier": "com.apple.calculator", "waitForWindow": true}'
  quit            quits an application by pid (from apps or launch)
    $ morvi-client quit '{"pid": 10000108}'
  icon            an application's 48x48 icon, saved as icon-1.png (or icon-1.2.png, ...)
    $ morvi-client icon '{"bundleIdentifier": "com.apple.Notes"}'
  observe         the accessibility tree and a screenshot (saved as screenshot-1.webp, or
                  screenshot-1.2.webp, ...) of the screen or of a window (its target copied
                  whole from apps); on a fresh server these give epochs 1 and 2
    $ morvi-client observe '{"target": {"kind": "screen"}, "screenshot": true}'
    $ morvi-client observe '{"target": {"pid": 10000103, "processStartedAtMs": 1765000003000,
        "windowId": 1002, "bounds": {"x": 160.0, "y": 120.0, "width": 640.0, "height": 480.0}}}'
  wait_change     waits up to ms for an application's accessibility to change (TextEdit here)
    $ morvi-client wait_change '{"pid": 10000103, "ms": 1000}'
  run_actions     a batch of actions on a window or the screen; the epoch of the last observe
                  of that target (points of a screen batch are global, of a window batch
                  window-local)
    $ morvi-client run_actions '{"target": {"kind": "screen"}, "epoch": 1,
        "actions": [{"type": "click", "x": 300, "y": 200}], "observe": {"tree": "none", "screenshot": true}}'
    $ morvi-client run_actions '{"target": {"pid": 10000103, "processStartedAtMs": 1765000003000,
        "windowId": 1002, "bounds": {"x": 160.0, "y": 120.0, "width": 640.0, "height": 480.0}},
        "epoch": 2, "actions": [{"type": "type", "text": "Hello"}], "observe": {}}'
  mint_token      a token for a viewer of a window (TextEdit's here) or, with {}, the main display
    $ morvi-client mint_token '{"window": 1002, "size": "small"}'
  viewer          hands the connection over to live video, which a viewer reads; this client
                  shows only that the request was taken
    $ morvi-client viewer '{"window": 1002}'

Acting as the person on the simulated desktop: start morvi-macos or scripts/run with
MORVI_SIM_CONTROL=<path> (in a folder that is yours alone, mode 700), then send one JSON object a
line to that socket:
    $ morvi-client --control "$MORVI_SIM_CONTROL" '{"op": "world"}'
    $ morvi-client --control "$MORVI_SIM_CONTROL" '{"op": "person", "do": [{"click": [300, 200]}]}')";

struct Options {
  std::string socket;
  std::optional<std::string> control;  // the simulated desktop's control socket, when that is what is asked
  std::filesystem::path out = ".";
  bool out_given = false;
  std::uint64_t id = 1;
  double timeout = 30.0;
  std::string method;
  std::optional<json> params;
};

[[noreturn]] void die(const std::string& message) {
  fmt::print(stderr, "morvi-client: {}\n", message);
  std::exit(2);
}

// Only plain decimal digits: std::stoull would take "-1" as 18446744073709551615, and "7x" as 7.
std::uint64_t parse_id(const std::string& text) {
  std::uint64_t id = 0;
  const char* end = text.data() + text.size();
  auto [stop, ec] = std::from_chars(text.data(), end, id);
  if (text.empty() || !std::isdigit(static_cast<unsigned char>(text[0])) || ec != std::errc() || stop != end) {
    die(fmt::format("--id takes a whole number from 0 to {}, not '{}'", UINT64_MAX, text));
  }
  return id;
}

// The methods whose replies can carry bodies (an icon, a screenshot).
bool returns_bodies(std::string_view method) {
  return method == "icon" || method == "observe" || method == "run_actions";
}

// Refuses, before anything is sent, a --out (or the current folder) where no body could be saved.
void check_out(const Options& options) {
  const std::string what =
      options.out_given ? fmt::format("--out '{}'", options.out.string()) : std::string("the current folder (the default --out)");
  struct stat st {};
  if (::stat(options.out.c_str(), &st) != 0) {
    if (errno == ENOENT) die(fmt::format("{}: no such folder; nothing was sent", what));
    die(fmt::format("{}: cannot be reached ({}); nothing was sent", what, std::strerror(errno)));
  }
  if (!S_ISDIR(st.st_mode)) die(fmt::format("{}: not a folder; nothing was sent", what));
  if (::access(options.out.c_str(), W_OK | X_OK) != 0) {
    die(fmt::format("{}: cannot be written to ({}); nothing was sent", what, std::strerror(errno)));
  }
}

Options parse(int argc, char** argv) {
  Options options;
  if (const char* env = std::getenv("MORVI_SOCKET")) options.socket = env;
  std::vector<std::string> positional;
  std::vector<std::string> server_only;  // options given that mean nothing to the control socket
  for (int i = 1; i < argc; ++i) {
    std::string arg = argv[i];
    auto value = [&]() -> std::string {
      if (i + 1 >= argc) die(fmt::format("{} needs a value\n{}", arg, USAGE));
      return argv[++i];
    };
    try {
      if (arg == "--socket") {
        options.socket = value();
        server_only.push_back(arg);
      } else if (arg == "--control") {
        options.control = value();
      } else if (arg == "--out") {
        options.out = value();
        options.out_given = true;
        server_only.push_back(arg);
      } else if (arg == "--id") {
        options.id = parse_id(value());
        server_only.push_back(arg);
      } else if (arg == "--timeout") {
        options.timeout = std::stod(value());
        if (!std::isfinite(options.timeout) || options.timeout <= 0) throw std::invalid_argument("timeout");
      } else if (arg == "-h" || arg == "--help") {
        fmt::print("{}\n{}\n", USAGE, HELP);
        std::exit(0);
      } else {
        positional.push_back(arg);
      }
    } catch (const std::exception&) {
      die(fmt::format("bad value for {}\n{}", arg, USAGE));
    }
  }
  if (options.control) {
    if (options.control->empty()) die("--control needs the path of the control socket, not an empty one");
    if (!server_only.empty()) die(fmt::format("{} cannot be given with --control\n{}", server_only.front(), USAGE));
    if (positional.size() != 1) die(USAGE);
    // One request a line: a JSON text written over several lines goes as its compact dump, and
    // anything that is not JSON is refused here rather than mended into something else.
    json request = json::parse(positional[0], nullptr, false);
    if (request.is_discarded()) die("the --control request is not valid JSON");
    options.method = request.dump(-1, ' ', false, json::error_handler_t::strict);
    return options;
  }
  if (positional.empty() || positional.size() > 2) die(USAGE);
  if (options.socket.empty()) die("no socket: pass --socket PATH or set MORVI_SOCKET");
  options.method = positional[0];
  // Checked before sending: a body that cannot be saved would otherwise arrive for nothing, after
  // the request had already acted. The current folder only matters to a method that can answer
  // with bodies: a status probe works from anywhere.
  if (options.out_given || returns_bodies(options.method)) check_out(options);
  if (positional.size() == 2) {
    options.params = json::parse(positional[1], nullptr, false);
    if (options.params->is_discarded()) die("PARAMS is not valid JSON");
  }
  return options;
}

class Connection {
 public:
  Connection(const std::string& path, double timeout)
      : deadline_(Clock::now() + std::chrono::duration_cast<Clock::duration>(std::chrono::duration<double>(timeout))) {
    sockaddr_un addr{};
    addr.sun_family = AF_UNIX;
    if (path.size() >= sizeof(addr.sun_path)) die("socket path is too long");
    std::memcpy(addr.sun_path, path.c_str(), path.size() + 1);
    fd_ = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
    if (fd_ < 0) die(fmt::format("socket: {}", std::strerror(errno)));
    // Non-blocking, so that a listener whose backlog is full cannot hold the client past --timeout:
    // a Unix socket answers EAGAIN then, and the connect is tried again until the deadline.
    while (::connect(fd_, reinterpret_cast<sockaddr*>(&addr), sizeof(addr)) != 0) {
      if (errno == EINTR) continue;
      if (errno == EINPROGRESS) {
        wait(POLLOUT, "connecting to", path);
        int error = 0;
        socklen_t size = sizeof error;
        if (::getsockopt(fd_, SOL_SOCKET, SO_ERROR, &error, &size) != 0) error = errno;
        if (error != 0) die(fmt::format("cannot connect to {}: {}", path, std::strerror(error)));
        break;
      }
      if (errno != EAGAIN) die(fmt::format("cannot connect to {}: {}", path, std::strerror(errno)));
      if (Clock::now() >= deadline_) die(fmt::format("timed out connecting to {}: it accepts no connection", path));
      ::poll(nullptr, 0, 10);
    }
  }
  ~Connection() { ::close(fd_); }

  void write_all(const void* data, std::size_t size) {
    auto* p = static_cast<const char*>(data);
    while (size > 0) {
      wait(POLLOUT);
      ssize_t n = ::send(fd_, p, size, MSG_NOSIGNAL);
      if (n < 0 && errno == EINTR) continue;
      if (n <= 0) die(fmt::format("write failed: {}", std::strerror(errno)));
      p += n;
      size -= static_cast<std::size_t>(n);
    }
  }

  void read_all(void* data, std::size_t size) {
    auto* p = static_cast<char*>(data);
    while (size > 0) {
      wait(POLLIN);
      ssize_t n = ::recv(fd_, p, size, 0);
      if (n < 0 && errno == EINTR) continue;
      if (n == 0) die("the server closed the connection without a (complete) reply");
      if (n < 0) die(fmt::format("read failed: {}", std::strerror(errno)));
      p += n;
      size -= static_cast<std::size_t>(n);
    }
  }

  // Up to the first newline (left out); nothing else is expected after it.
  std::string read_line(std::size_t limit) {
    std::string line;
    char buffer[65536];
    while (true) {
      wait(POLLIN);
      ssize_t n = ::recv(fd_, buffer, sizeof buffer, 0);
      if (n < 0 && errno == EINTR) continue;
      if (n == 0) die("the connection closed before a whole answer line");
      if (n < 0) die(fmt::format("read failed: {}", std::strerror(errno)));
      const char* end = static_cast<const char*>(std::memchr(buffer, '\n', static_cast<std::size_t>(n)));
      line.append(static_cast<const char*>(buffer), end != nullptr ? end : buffer + n);
      if (end != nullptr) return line;
      if (line.size() > limit) die("the answer line is implausibly long");
    }
  }

 private:
  void wait(short events, std::string_view doing = "waiting for", std::string_view what = "the server") {
    while (true) {
      auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline_ - Clock::now()).count();
      if (left <= 0) die(fmt::format("timed out {} {}", doing, what));
      pollfd pfd{fd_, events, 0};
      int r = ::poll(&pfd, 1, static_cast<int>(left));
      if (r > 0) return;
      if (r < 0 && errno != EINTR) die(fmt::format("poll failed: {}", std::strerror(errno)));
    }
  }

  int fd_ = -1;
  Clock::time_point deadline_;
};

// The longest part of a file name taken from a body's role: a long role must not make the name
// too long to be created.
constexpr std::size_t MAX_ROLE_NAME = 64;

// Only plain characters from the server go into a file name (never a dot, which sets the number
// of a taken name apart).
std::string safe_name(const std::string& role) {
  std::string name;
  for (char c : role.substr(0, MAX_ROLE_NAME)) {
    name += (std::isalnum(static_cast<unsigned char>(c)) || c == '-' || c == '_') ? c : '_';
  }
  return name.empty() ? "body" : name;
}

std::string extension(const std::string& role) {
  if (role == "screenshot") return "webp";
  if (role == "icon") return "png";
  return "bin";
}

constexpr int MAX_SUFFIX = 9999;

// Writes `bytes` to a new file in `dir` named `name`.`ext`, or `name`.2.`ext`, .3, ... when that is
// taken, and returns its path. A dot, not a dash: `name` may end in a body's index already. O_EXCL: an existing file (or a link planted at the name) is never
// written through, even when it appears between two runs' checks.
std::filesystem::path save(const std::filesystem::path& dir, const std::string& name, const std::string& ext,
                           const std::vector<char>& bytes) {
  for (int n = 1; n <= MAX_SUFFIX; ++n) {
    const auto path = dir / (n == 1 ? fmt::format("{}.{}", name, ext) : fmt::format("{}.{}.{}", name, n, ext));
    const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC | O_NOFOLLOW, 0644);
    if (fd < 0 && errno == EEXIST) continue;
    if (fd < 0) die(fmt::format("cannot write '{}': {}", path.string(), std::strerror(errno)));
    std::size_t done = 0;
    while (done < bytes.size()) {
      const ssize_t w = ::write(fd, bytes.data() + done, bytes.size() - done);
      if (w < 0 && errno == EINTR) continue;
      if (w <= 0) {
        const int error = w < 0 ? errno : EIO;
        ::close(fd);
        ::unlink(path.c_str());
        die(fmt::format("cannot write '{}': {}", path.string(), std::strerror(error)));
      }
      done += static_cast<std::size_t>(w);
    }
    if (::close(fd) != 0) {
      const int error = errno;
      ::unlink(path.c_str());
      die(fmt::format("cannot write '{}': {}", path.string(), std::strerror(error)));
    }
    return path;
  }
  die(fmt::format("cannot save {}.{}: it and every name up to {}.{}.{} are taken in '{}'", name, ext, name, MAX_SUFFIX,
                  ext, dir.string()));
}

}  // namespace

// One line to the control socket, its one answer line printed. Exit 0 for {"ok": ...}, 1 for
// {"error": ...}.
int control(const Options& options) {
  std::string line = options.method + '\n';
  Connection connection(*options.control, options.timeout);
  connection.write_all(line.data(), line.size());
  std::string answer = connection.read_line(64u * 1024 * 1024);
  fmt::print("{}\n", answer);
  json reply = json::parse(answer, nullptr, false);
  if (!reply.is_object()) die("the answer is not a JSON object");
  return reply.contains("ok") ? 0 : 1;
}

int main(int argc, char** argv) {
  Options options = parse(argc, argv);
  if (options.control) return control(options);

  json request = {{"id", options.id}, {"method", options.method}};
  if (options.params) request["params"] = *options.params;
  std::string header = request.dump();

  Connection connection(options.socket, options.timeout);
  std::uint32_t length = static_cast<std::uint32_t>(header.size());
  unsigned char prefix[4] = {static_cast<unsigned char>(length), static_cast<unsigned char>(length >> 8),
                             static_cast<unsigned char>(length >> 16), static_cast<unsigned char>(length >> 24)};
  connection.write_all(prefix, 4);
  connection.write_all(header.data(), header.size());

  connection.read_all(prefix, 4);
  std::uint32_t reply_length = prefix[0] | (prefix[1] << 8) | (prefix[2] << 16) | (std::uint32_t{prefix[3]} << 24);
  if (reply_length == 0 || reply_length > 64u * 1024 * 1024) die("the reply's length prefix is implausible");
  std::string reply_text(reply_length, '\0');
  connection.read_all(reply_text.data(), reply_text.size());
  fmt::print("{}\n", reply_text);
  // Out before any complaint about its bodies, also when standard output is a pipe.
  std::fflush(stdout);

  json reply = json::parse(reply_text, nullptr, false);
  if (!reply.is_object()) die("the reply header is not a JSON object");
  const json& bodies = reply.contains("bodies") ? reply["bodies"] : json::array();
  if (!bodies.is_array()) die("the reply's bodies are not an array");
  std::size_t index = 0;
  for (const auto& body : bodies) {
    if (!body.is_object() || !body.contains("length") || !body["length"].is_number_unsigned()) {
      die("a body descriptor has no length");
    }
    if (body.contains("role") && !body["role"].is_string()) die("a body descriptor's role is not a string");
    std::uint64_t size = body["length"].get<std::uint64_t>();
    if (size > 64u * 1024 * 1024) die("a body's length is implausible");
    std::vector<char> bytes(size);
    connection.read_all(bytes.data(), bytes.size());
    std::string role = body.value("role", std::string("body"));
    std::string name = fmt::format("{}-{}", safe_name(role), options.id);
    if (bodies.size() > 1) name += fmt::format("-{}", index);
    const auto path = save(options.out, name, extension(role), bytes);
    fmt::print(stderr, "saved {} ({} bytes)\n", path.string(), size);
    ++index;
  }
  return reply.contains("error") ? 1 : 0;
}
