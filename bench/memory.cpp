// The server's resident memory through a burst of load and after it: the built morvi-macos on the
// default simulated desktop, as a host starts it, with its control socket. For LOAD, while the
// person's TextEdit window moves every 1/60 s (through the control socket), three viewers come and
// go, each staying a while on the main display or on a window (small or expanded) and then leaving,
// and a fourth client takes full-screen screenshots one after another. Then `stop`, and a pause of
// IDLE with no client.
// Printed: resident memory at start, at the peak (the larger of the kernel's high-water mark and
// the samples taken every 50 ms) and idle (IDLE after the stop), in MB and as ratios against the
// start; goals at most 250 MB at the peak and 100 MB idle. Beside them the load that was served:
// viewer sessions, screenshots, and the frames a second the display's viewers received, so that a
// change to memory can be seen not to cost speed. Measure in a release build:
//   taskset -c 0,1 build/release/bench/bench_memory
#include <benchmark/benchmark.h>

#include <fcntl.h>
#include <poll.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <mutex>
#include <optional>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include <nlohmann/json.hpp>

#include "ratio.h"
#include "socket_io.h"

namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;
using nlohmann::json;

constexpr auto LOAD = 45s;
constexpr auto IDLE = 5s;
constexpr auto MOVE_EVERY = std::chrono::microseconds(16'667);
constexpr auto SAMPLE_EVERY = 50ms;
constexpr int VIEWERS = 3;
constexpr double PEAK_GOAL_MB = 250, IDLE_GOAL_MB = 100;

// The default desktop's windows: TextEdit's (moved), Notes', Safari's.
constexpr std::uint32_t TEXTEDIT = 1002, NOTES = 1004, SAFARI = 1003;

// What a viewer watches: the display (no window) or a window at a size.
struct Watched {
  std::optional<std::uint32_t> window;
  const char* size = "";
};
const Watched WATCHED[] = {{std::nullopt, ""}, {TEXTEDIT, "small"}, {NOTES, "expanded"},
                           {std::nullopt, ""}, {SAFARI, "small"},   {TEXTEDIT, "expanded"}};

// Resident set now and its high-water mark, in kB, of process `pid`; none once it is gone.
struct Resident {
  long rss_kb = 0, hwm_kb = 0;
};
std::optional<Resident> resident(pid_t pid) {
  std::ifstream in("/proc/" + std::to_string(pid) + "/status");
  if (!in) return std::nullopt;
  Resident r;
  std::string line;
  while (std::getline(in, line)) {
    if (line.rfind("VmRSS:", 0) == 0) r.rss_kb = std::atol(line.c_str() + 6);
    if (line.rfind("VmHWM:", 0) == 0) r.hwm_kb = std::atol(line.c_str() + 6);
  }
  return r;
}

// Processor time that process `pid` has used, user and system, in seconds.
double cpu_seconds(pid_t pid) {
  std::ifstream in("/proc/" + std::to_string(pid) + "/stat");
  std::string stat((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  const auto end_of_name = stat.rfind(')');
  if (end_of_name == std::string::npos) return 0;
  std::istringstream fields(stat.substr(end_of_name + 2));
  std::string field;
  double ticks = 0;
  for (int i = 3; i <= 15 && fields >> field; ++i) {
    if (i == 14 || i == 15) ticks += std::atof(field.c_str());  // utime, stime
  }
  return ticks / static_cast<double>(::sysconf(_SC_CLK_TCK));
}

double mb(long kb) { return static_cast<double>(kb) / 1024; }

std::string framed(const std::string& text) {
  std::string out(4, '\0');
  for (int i = 0; i < 4; ++i) out[static_cast<std::size_t>(i)] = static_cast<char>(text.size() >> (8 * i));
  return out + text;
}

std::uint32_t get32(const char* b) {
  std::uint32_t v = 0;
  for (int i = 3; i >= 0; --i) v = (v << 8) | static_cast<unsigned char>(b[i]);
  return v;
}

// Waits until `fd` can be read, at most `limit`; false when nothing came.
bool readable(int fd, std::chrono::milliseconds limit) {
  pollfd p{fd, POLLIN, 0};
  return ::poll(&p, 1, static_cast<int>(limit.count())) > 0;
}

// One request on `fd` and its reply: the header parsed, the bodies read and counted in `body_bytes`.
// Null when the connection failed or the server said nothing within 30 s.
json request(int fd, const std::string& method, const json& params, std::size_t* body_bytes = nullptr) {
  if (!bench::write_all(fd, framed(json{{"id", 1}, {"method", method}, {"params", params}}.dump()))) return nullptr;
  char prefix[4];
  if (!readable(fd, 30s) || !bench::read_exact(fd, prefix, 4)) return nullptr;
  std::string header(get32(prefix), '\0');
  if (!bench::read_exact(fd, header.data(), header.size())) return nullptr;
  auto parsed = json::parse(header, nullptr, false);
  if (!parsed.is_object()) return nullptr;
  std::size_t total = 0;
  for (const auto& b : parsed.value("bodies", json::array())) total += b.value("length", std::size_t{0});
  std::string bodies(total, '\0');
  if (!bench::read_exact(fd, bodies.data(), total)) return nullptr;
  if (body_bytes) *body_bytes += total;
  return parsed;
}

// The server as a host runs it, its standard error kept in a file of the private folder.
class ServerProcess {
 public:
  explicit ServerProcess(const std::string& dir) : socket_(dir + "/morvi.sock"), control_(dir + "/control.sock") {
    const std::string log = dir + "/stderr.txt";
    pid_ = ::fork();
    if (pid_ == 0) {
      const int err = ::open(log.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
      if (err >= 0) ::dup2(err, STDERR_FILENO);
      ::unsetenv("MORVI_SIM_SCENE");
      ::unsetenv("MORVI_MACOS_DEBUG");
      ::setenv("MORVI_SIM_CONTROL", control_.c_str(), 1);
      ::execl(MORVI_MACOS_BINARY, MORVI_MACOS_BINARY, "--socket", socket_.c_str(), static_cast<char*>(nullptr));
      ::_exit(127);
    }
  }
  ~ServerProcess() {
    if (pid_ <= 0) return;
    ::kill(pid_, SIGTERM);
    for (int i = 0; i < 500; ++i) {  // 5 s for its grace
      if (::waitpid(pid_, nullptr, WNOHANG) == pid_) return;
      std::this_thread::sleep_for(10ms);
    }
    ::kill(pid_, SIGKILL);
    ::waitpid(pid_, nullptr, 0);
  }
  ServerProcess(const ServerProcess&) = delete;
  ServerProcess& operator=(const ServerProcess&) = delete;

  pid_t pid() const { return pid_; }
  const std::string& socket() const { return socket_; }
  const std::string& control() const { return control_; }

  // Whether it answers `status` within 30 s.
  bool serving() const {
    for (int i = 0; i < 3000 && pid_ > 0; ++i) {
      if (std::filesystem::exists(socket_) && std::filesystem::exists(control_)) {
        const int fd = bench::connect_or_none(socket_);
        if (fd >= 0) {
          const bool up = request(fd, "status", json::object()).contains("result");
          ::close(fd);
          if (up) return true;
        }
      }
      std::this_thread::sleep_for(10ms);
    }
    return false;
  }

 private:
  std::string socket_, control_;
  pid_t pid_ = -1;
};

struct Figures {
  long start_kb = 0, peak_kb = 0, idle_kb = 0, load_end_kb = 0;
  int sessions = 0, display_sessions = 0, refused = 0, screenshots = 0, failed_screenshots = 0, moves = 0;
  double screenshot_p50_ms = 0, screenshot_max_ms = 0;  // request to the reply's last byte
  double load_cpu_seconds = 0;  // the server's, user and system, during the load
  std::uint64_t display_frames = 0, window_frames = 0;
  double display_seconds = 0, window_seconds = 0;  // from each session's first frame to its last
};

Figures figures;
std::mutex figures_mutex;

// Moves TextEdit's window back and forth through the control socket, as its application would.
void move_window(const std::string& control, const std::atomic<bool>& done) {
  const int fd = bench::connect_to(control);
  double x = 160, step = 4;
  auto next = Clock::now();
  std::string answer;
  int moves = 0;
  while (!done) {
    if (x > 600 || x < 20) step = -step;
    x += step;
    const std::string line =
        json{{"op", "window"}, {"window", TEXTEDIT}, {"bounds", {x, 120, 640, 480}}}.dump() + "\n";
    if (!bench::write_all(fd, line)) break;
    answer.clear();
    char c = 0;
    while (readable(fd, 5000ms) && ::read(fd, &c, 1) == 1 && c != '\n') answer.push_back(c);
    if (answer.find("\"ok\"") == std::string::npos) break;
    ++moves;
    next += MOVE_EVERY;
    std::this_thread::sleep_until(next);
  }
  ::close(fd);
  std::lock_guard lock(figures_mutex);
  figures.moves = moves;
}

// Full-screen screenshots, one after another, each on a connection of its own as agents take them.
void take_screenshots(const std::string& socket, const std::atomic<bool>& done) {
  int taken = 0, failed = 0;
  std::vector<double> ms;
  while (!done) {
    const auto began = Clock::now();
    const int fd = bench::connect_to(socket);
    std::size_t bytes = 0;
    const json reply = request(fd, "observe", {{"target", {{"kind", "screen"}}}, {"tree", "none"}, {"screenshot", true}},
                               &bytes);
    ::close(fd);
    if (reply.contains("result") && bytes > 0) {
      ++taken;
      ms.push_back(std::chrono::duration<double, std::milli>(Clock::now() - began).count());
    } else {
      ++failed;
      std::this_thread::sleep_for(100ms);
    }
  }
  std::lock_guard lock(figures_mutex);
  figures.screenshots += taken;
  figures.failed_screenshots += failed;
  std::sort(ms.begin(), ms.end());
  if (!ms.empty()) figures.screenshot_p50_ms = ms[ms.size() / 2], figures.screenshot_max_ms = ms.back();
}

std::string hello_frame(const std::string& token) {
  std::string hello{1, 1, 0};
  for (int i = 0; i < 4; ++i) hello.push_back(static_cast<char>(token.size() >> (8 * i)));
  hello += token + std::string(4, '\0');
  std::string out{1};
  for (int i = 0; i < 4; ++i) out.push_back(static_cast<char>(hello.size() >> (8 * i)));
  return out + hello;
}

// One viewer frame (kind, payload) within 5 s; none when the connection ended or went quiet.
std::optional<std::pair<char, std::string>> viewer_frame(int fd) {
  char head[5];
  if (!readable(fd, 5000ms) || !bench::read_exact(fd, head, 5)) return std::nullopt;
  std::string payload(get32(head + 1), '\0');
  if (!bench::read_exact(fd, payload.data(), payload.size())) return std::nullopt;
  return std::pair{head[0], std::move(payload)};
}

// A viewer that comes and goes: it watches one surface for 1.5 to 3 s, leaves, and comes back to
// the next, until the load ends.
void view(const std::string& socket, int which, const std::atomic<bool>& done) {
  int turn = 0;
  while (!done) {
    const Watched& w = WATCHED[static_cast<std::size_t>(which + VIEWERS * turn) % std::size(WATCHED)];
    const auto stay = std::chrono::milliseconds(1500 + (which * 577 + turn * 331) % 1500);
    ++turn;
    json params = json::object();
    if (w.window) params = {{"window", *w.window}, {"size", w.size}};
    const int mint = bench::connect_to(socket);
    const json minted = request(mint, "mint_token", params);
    ::close(mint);
    const int fd = bench::connect_to(socket);
    const bool open = minted.contains("result") && request(fd, "viewer", params).contains("result") &&
                      bench::write_all(fd, hello_frame(minted["result"].value("token", "")));
    std::uint64_t frames = 0;
    std::optional<Clock::time_point> first, last;
    bool welcomed = false;
    const auto leave = Clock::now() + stay;
    while (open && !done && Clock::now() < leave) {
      auto f = viewer_frame(fd);
      if (!f) break;
      if (f->first != 1 || f->second.empty()) break;  // a close frame
      if (f->second[0] == 1) welcomed = true;
      if (f->second[0] != 2) continue;
      ++frames;
      last = Clock::now();
      if (!first) first = last;
    }
    ::close(fd);
    {
      std::lock_guard lock(figures_mutex);
      if (!welcomed) {
        ++figures.refused;
      } else {
        ++figures.sessions;
        const double seconds = first ? std::chrono::duration<double>(*last - *first).count() : 0;
        if (!w.window) {
          ++figures.display_sessions;
          figures.display_frames += frames > 0 ? frames - 1 : 0;
          figures.display_seconds += seconds;
        } else {
          figures.window_frames += frames > 0 ? frames - 1 : 0;
          figures.window_seconds += seconds;
        }
      }
    }
    std::this_thread::sleep_for(100ms);
  }
}

void BM_ResidentAfterLoad(benchmark::State& state) {
  for (auto _ : state) {
    ServerProcess server(bench::private_dir());
    if (!server.serving()) {
      state.SkipWithError("the server did not come up");
      return;
    }
    figures.start_kb = resident(server.pid()).value_or(Resident{}).rss_kb;

    std::atomic<bool> sampling{true};
    std::atomic<long> sampled_peak{0};
    std::thread sampler([&] {
      while (sampling) {
        if (auto r = resident(server.pid())) sampled_peak = std::max(sampled_peak.load(), r->rss_kb);
        std::this_thread::sleep_for(SAMPLE_EVERY);
      }
    });

    const double cpu_before = cpu_seconds(server.pid());
    std::atomic<bool> done{false};
    std::vector<std::thread> load;
    load.emplace_back(move_window, server.control(), std::cref(done));
    load.emplace_back(take_screenshots, server.socket(), std::cref(done));
    for (int i = 0; i < VIEWERS; ++i) load.emplace_back(view, server.socket(), i, std::cref(done));
    std::this_thread::sleep_for(LOAD);
    done = true;
    for (auto& t : load) t.join();
    figures.load_end_kb = resident(server.pid()).value_or(Resident{}).rss_kb;
    figures.load_cpu_seconds = cpu_seconds(server.pid()) - cpu_before;

    const int fd = bench::connect_to(server.socket());
    const bool stopped = request(fd, "stop", json::object()).contains("result");
    ::close(fd);
    std::this_thread::sleep_for(IDLE);
    const auto idle = resident(server.pid());
    sampling = false;
    sampler.join();
    if (!stopped || !idle) {
      state.SkipWithError(stopped ? "the server ended" : "stop failed");
      return;
    }
    figures.idle_kb = idle->rss_kb;
    figures.peak_kb = std::max(idle->hwm_kb, sampled_peak.load());
  }
  state.counters["peak_MB"] = mb(figures.peak_kb);
  state.counters["idle_MB"] = mb(figures.idle_kb);
}

BENCHMARK(BM_ResidentAfterLoad)->Iterations(1)->Unit(benchmark::kSecond)->UseRealTime();

void print_figures() {
  const auto& f = figures;
  if (f.start_kb <= 0 || f.idle_kb <= 0) return;
  std::printf("\nload of %lld s: %d viewer sessions (%d of the display), %d refused; %d screenshots (%d failed), "
              "p50 %.0f ms, max %.0f ms; %d window moves\n",
              static_cast<long long>(std::chrono::duration_cast<std::chrono::seconds>(LOAD).count()), f.sessions,
              f.display_sessions, f.refused, f.screenshots, f.failed_screenshots, f.screenshot_p50_ms,
              f.screenshot_max_ms, f.moves);
  std::printf("frames a second received: %.1f from the display, %.1f from windows (per session, first to last "
              "frame); the server's processor time %.1f s\n",
              f.display_seconds > 0 ? static_cast<double>(f.display_frames) / f.display_seconds : 0,
              f.window_seconds > 0 ? static_cast<double>(f.window_frames) / f.window_seconds : 0, f.load_cpu_seconds);
  std::printf("resident MB: start %.1f, peak %.1f (goal at most %.0f), at the end of the load %.1f, idle %.1f "
              "%lld s after stop (goal at most %.0f)\n",
              mb(f.start_kb), mb(f.peak_kb), PEAK_GOAL_MB, mb(f.load_end_kb), mb(f.idle_kb),
              static_cast<long long>(std::chrono::duration_cast<std::chrono::seconds>(IDLE).count()), IDLE_GOAL_MB);
  std::printf("\nratios of resident memory:\n");
  std::printf("  %-44s / %-28s %6.2fx\n", "peak", "start", mb(f.peak_kb) / mb(f.start_kb));
  std::printf("  %-44s / %-28s %6.2fx\n", "idle after stop", "start", mb(f.idle_kb) / mb(f.start_kb));
}

}  // namespace

int main(int argc, char** argv) {
  const int status = bench_ratio::run_then(argc, argv, print_figures);
  bench::remove_private_dirs();
  return status;
}
