// A live display stream as one viewer sees it: the server in process on a real socket, TextEdit's
// window moved every 1/60 s so that every capture differs, and one viewer reading video frames;
// first the stream alone, then beside a screenshot of another window (Terminal's) taken by a
// second client, whose capture stream keeps running as the server caches it.
// For each part, the frames a second the viewer receives, and as a ratio the interval between them
// against the one the stream can have: what its capture asks for (1/66 s), at least the display's
// refresh (1/60 s); goals at least 55 frames a second alone (1.09x) and 50 beside the screenshot
// (1.20x). Beside them, the frames a second the server's capture stream delivers, as the same
// ratio: the simulated display's own pace, whatever the encoder keeps up with.
// For each frame the viewer receives:
// - frames buffered between capture and viewer: the frames already captured after it (a frame's
//   pts is its capture time) when it arrives; goal at most 1 at p99;
// - capture-to-viewer latency (receipt time minus pts) against the encode time of the same picture
//   alone: after the stream, the bench re-captures each received frame's desktop with the same
//   display capture (the window put back where it was at the frame's pts) and times
//   Encoder::encode on that buffer, key where the frame was key; goal a ratio of at most 1.5 at
//   p50 and 2.5 at p95. The bytes both encodings made show that they saw the same pictures.
// Captures that the encoder skipped (a newer one replaced them) never reach the viewer; the count
// of complete captures beside the frames received shows them. Measure in a release build:
//   taskset -c 0,1 build/release/bench/bench_stream
#include <benchmark/benchmark.h>

#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <variant>
#include <vector>

#include <asio/co_spawn.hpp>
#include <asio/detached.hpp>
#include <nlohmann/json.hpp>

#include "ipc/connection.h"
#include "ipc/dispatcher.h"
#include "ipc/runtime.h"
#include "ipc/socket.h"
#include "model/target.h"
#include "macos/ax/windows.h"
#include "macos/capture/streams.h"
#include "macos/stream/capture.h"
#include "macos/stream/encode.h"
#include "macos/stream/pipeline.h"
#include "macos/stream/viewer_start.h"
#include "platform/capture.h"
#include "platform/world.h"
#include "ratio.h"
#include "socket_io.h"

namespace {

using bench::private_dir;
using bench::read_exact;
using bench::remove_private_dirs;
using bench::connect_to;
using bench::write_all;
using macos::stream::now_us;
namespace world = platform::world;

constexpr int FRAMES = 300;  // each part's; about 5 s at 60 a second
// The simulated display's refresh: no capture gets frames faster.
constexpr double REFRESH = 60;
constexpr auto MOVE_EVERY = std::chrono::microseconds(16'667);
constexpr double STEP = 4;  // points per move; the window sweeps back and forth

std::uint32_t get32(const char* b) {
  std::uint32_t v = 0;
  for (int i = 3; i >= 0; --i) v = (v << 8) | static_cast<unsigned char>(b[i]);
  return v;
}
std::uint64_t get64(const char* b) {
  return get32(b) | (static_cast<std::uint64_t>(get32(b + 4)) << 32);
}

std::string frame_of(const std::string& header) {
  std::string out(4, '\0');
  for (int i = 0; i < 4; ++i) out[static_cast<std::size_t>(i)] = static_cast<char>(header.size() >> (8 * i));
  return out + header;
}

// One request's reply header (the methods used here answer without bodies).
std::optional<nlohmann::json> request(int fd, const std::string& method) {
  if (!write_all(fd, frame_of(R"({"id":1,"method":")" + method + R"(","params":{}})"))) return std::nullopt;
  char prefix[4];
  if (!read_exact(fd, prefix, 4)) return std::nullopt;
  std::string header(get32(prefix), '\0');
  if (!read_exact(fd, header.data(), header.size())) return std::nullopt;
  return nlohmann::json::parse(header, nullptr, false);
}

// One viewer frame: kind and payload.
std::optional<std::string> read_viewer_frame(int fd) {
  char head[5];
  if (!read_exact(fd, head, 5)) return std::nullopt;
  std::string payload(get32(head + 1), '\0');
  if (!read_exact(fd, payload.data(), payload.size())) return std::nullopt;
  return payload;
}

// The server in process, serving as morvi-macos does: the real dispatcher and viewer session.
struct Server {
  std::string dir;
  std::string path;
  std::unique_ptr<ipc::Runtime> runtime;
  std::optional<ipc::Socket> socket;
  Server() {
    dir = private_dir();
    path = dir + "/s";
    runtime = std::move(*ipc::Runtime::create());
    ipc::set_viewer_session(macos::stream::viewer::installed_session(runtime->lifetime()));
    socket.emplace(std::move(*ipc::Socket::bind(path)));
    asio::co_spawn(runtime->context(), socket->serve(ipc::make_dispatcher(*runtime)), asio::detached);
  }
};

struct Moved {
  std::uint64_t at_us;
  double x;
};

// Moves a window every MOVE_EVERY and remembers when it put it where.
class Mover {
 public:
  Mover(platform::WindowNumber window, platform::Rect bounds) : window_(window), bounds_(bounds) {
    moves_.push_back({0, bounds.x});
  }
  void start() {
    thread_ = std::thread([this] {
      double dir = 1;
      auto next = std::chrono::steady_clock::now();
      while (!stop_) {
        if (bounds_.x > 600 || bounds_.x < 0) dir = -dir;
        bounds_.x += dir * STEP;
        world::change([&](world::World& w) { return world::set_bounds(w, window_, bounds_); });
        {
          std::lock_guard lock(mutex_);
          moves_.push_back({now_us(), bounds_.x});
        }
        next += MOVE_EVERY;
        std::this_thread::sleep_until(next);
      }
    });
  }
  void stop() {
    stop_ = true;
    if (thread_.joinable()) thread_.join();
  }
  // Where the window was at `us`.
  double x_at(std::uint64_t us) const {
    std::lock_guard lock(mutex_);
    auto it = std::upper_bound(moves_.begin(), moves_.end(), us, [](std::uint64_t t, const Moved& m) { return t < m.at_us; });
    return std::prev(it)->x;  // the first entry is the start position, at 0
  }
  void put(double x) {
    bounds_.x = x;
    world::change([&](world::World& w) { return world::set_bounds(w, window_, bounds_); });
  }

 private:
  platform::WindowNumber window_;
  platform::Rect bounds_;
  std::atomic<bool> stop_{false};
  std::thread thread_;
  mutable std::mutex mutex_;
  std::vector<Moved> moves_;
};

struct Received {
  std::uint64_t pts = 0;
  std::uint64_t at_us = 0;
  bool key = false;
  std::size_t bytes = 0;
};

template <typename T>
T at_quantile(std::vector<T> v, double q) {
  if (v.empty()) return T{};
  std::sort(v.begin(), v.end());
  return v[static_cast<std::size_t>(std::llround(q * static_cast<double>(v.size() - 1)))];
}

// A screenshot of a window by a client of its own, as an agent takes one: `observe` without the
// tree. Its answer, or what went wrong.
std::string screenshot(const std::string& path, const model::Target& target) {
  const int fd = connect_to(path);
  const std::string text = nlohmann::json{{"id", 1},
                                          {"method", "observe"},
                                          {"params", {{"target", model::to_json(target)}, {"tree", "none"}, {"screenshot", true}}}}
                               .dump();
  std::string answer = "no reply";
  char prefix[4];
  if (write_all(fd, frame_of(text)) && read_exact(fd, prefix, 4)) {
    answer.assign(get32(prefix), '\0');
    if (!read_exact(fd, answer.data(), answer.size())) answer = "no reply";
  }
  ::close(fd);  // the reply's bodies are not read
  return answer;
}

std::optional<model::Target> window_titled(const std::string& title) {
  auto listed = macos::windows::on_screen();
  if (!listed) return std::nullopt;
  for (const auto& w : *listed) {
    if (w.title == title) return model::Target{w.pid, macos::windows::process_started_at_ms(w.pid).value_or(0), w.number, w.bounds};
  }
  return std::nullopt;
}

// Frames a second as the viewer received frames [from, to).
double received_rate(const std::vector<Received>& got, std::size_t from, std::size_t to) {
  if (to <= from + 1) return 0;
  const auto span = got[to - 1].at_us - got[from].at_us;
  return static_cast<double>(to - from - 1) * 1e6 / static_cast<double>(std::max<std::uint64_t>(span, 1));
}

struct Figures {
  std::vector<int> buffered;
  std::vector<double> latency_us, encode_us, ratio;
  std::uint64_t captured = 0;
  double asked = 0;                          // frames a second the capture asks for
  double alone = 0, beside_screenshot = 0;   // frames a second received
  double captured_alone = 0, captured_beside = 0;  // frames a second the capture delivered
  std::string screenshot_answer;
  std::uint64_t bytes_received = 0, bytes_alone = 0;  // shows that the baseline encoded the same pictures
  int width = 0, height = 0;
};

Figures figures;

void BM_DisplayStreamToOneViewer(benchmark::State& state) {
  if (auto refused = world::load()) {
    state.SkipWithError(refused->c_str());
    return;
  }
  const auto textedit = world::read([](const world::World& w) -> std::optional<world::Window> {
    for (const auto& win : w.windows) {
      const auto* p = world::find_process(w, win.owner);
      if (p && p->bundle_id == "com.apple.TextEdit" && win.layer == 0) return win;
    }
    return std::nullopt;
  });
  if (!textedit) {
    state.SkipWithError("no TextEdit window");
    return;
  }
  const auto terminal = window_titled("person — -zsh — 80×24");
  if (!terminal) {
    state.SkipWithError("no Terminal window");
    return;
  }
  Mover mover(textedit->number, textedit->bounds);
  static auto* server = new Server();  // its threads run until the process ends
  const std::size_t streams_before = platform::capture::streams().size();

  for (auto _ : state) {
    // The stream, as a viewer gets it.
    const int fd = connect_to(server->path);
    const auto minted = request(fd, "mint_token");
    ::close(fd);
    if (!minted || !(*minted)["result"].contains("token")) {
      state.SkipWithError("mint_token failed");
      return;
    }
    const std::string token = (*minted)["result"]["token"];
    const int viewer = connect_to(server->path);
    if (!request(viewer, "viewer")) {
      state.SkipWithError("viewer refused");
      return;
    }
    std::string hello{1, 1, 0};
    for (int i = 0; i < 4; ++i) hello.push_back(static_cast<char>(token.size() >> (8 * i)));
    hello += token + std::string(4, '\0');
    std::string hello_frame{1};
    for (int i = 0; i < 4; ++i) hello_frame.push_back(static_cast<char>(hello.size() >> (8 * i)));
    write_all(viewer, hello_frame + hello);
    const auto welcome = read_viewer_frame(viewer);
    if (!welcome || (*welcome)[0] != 1) {
      state.SkipWithError("no welcome");
      return;
    }
    figures.width = static_cast<unsigned char>((*welcome)[7]) | (static_cast<unsigned char>((*welcome)[8]) << 8);
    figures.height = static_cast<unsigned char>((*welcome)[9]) | (static_cast<unsigned char>((*welcome)[10]) << 8);

    // The complete frames the server's capture stream (the first one made since the bench began)
    // has delivered so far, and when.
    auto captured_now = [&] {
      const auto records = platform::capture::streams();
      return std::pair(records.size() > streams_before ? records[streams_before].complete_frames : std::uint64_t{0}, now_us());
    };
    auto captured_rate = [](std::pair<std::uint64_t, std::uint64_t> from, std::pair<std::uint64_t, std::uint64_t> to) {
      return static_cast<double>(to.first - from.first) * 1e6 / static_cast<double>(std::max<std::uint64_t>(to.second - from.second, 1));
    };
    mover.start();
    const auto captured_start = captured_now();
    std::vector<Received> got;
    std::thread shooter;
    auto receive = [&](std::size_t count) {
      while (got.size() < count) {
        const auto f = read_viewer_frame(viewer);
        const std::uint64_t at = now_us();
        if (!f) return false;
        if (f->size() < 18 || (*f)[0] != 2) continue;  // video only
        got.push_back({get64(f->data() + 9), at, (*f)[17] != 0, f->size() - 18});
      }
      return true;
    };
    bool whole = receive(FRAMES);
    const auto captured_half = captured_now();
    if (whole) {
      shooter = std::thread([&] { figures.screenshot_answer = screenshot(server->path, *terminal); });
      whole = receive(2 * FRAMES);
    }
    figures.captured_alone = captured_rate(captured_start, captured_half);
    figures.captured_beside = captured_rate(captured_half, captured_now());
    mover.stop();
    ::close(viewer);
    if (shooter.joinable()) shooter.join();
    if (!whole) {
      state.SkipWithError("the stream ended early");
      return;
    }
    if (figures.screenshot_answer.find("\"screenshot\"") == std::string::npos) {
      state.SkipWithError(("the screenshot failed: " + figures.screenshot_answer).c_str());
      return;
    }
    // The server's capture stream is the first one made since the bench began.
    const auto records = platform::capture::streams();
    if (records.size() > streams_before) {
      const auto& record = records[streams_before];
      figures.captured = record.complete_frames;
      const auto& interval = record.configuration.minimum_frame_interval;
      if (interval.value > 0) figures.asked = static_cast<double>(interval.timescale) / static_cast<double>(interval.value);
    }
    figures.alone = received_rate(got, 0, FRAMES);
    figures.beside_screenshot = received_rate(got, FRAMES, 2 * FRAMES);
    for (std::size_t i = 0; i < got.size(); ++i) {
      int after = 0;
      for (std::size_t j = i + 1; j < got.size() && got[j].pts <= got[i].at_us; ++j) ++after;
      figures.buffered.push_back(after);
      figures.latency_us.push_back(static_cast<double>(got[i].at_us > got[i].pts ? got[i].at_us - got[i].pts : 0));
    }

    // The same pictures encoded alone. The server's stream is released once the viewer is gone;
    // give it a moment so that the two captures do not overlap. The screenshot's cached stream
    // goes too.
    macos::capture::stop_all();
    std::this_thread::sleep_for(std::chrono::milliseconds(500));
    auto source = std::make_shared<macos::stream::Source>();
    auto inbox = std::make_shared<macos::stream::Inbox>();
    source->add(inbox);
    auto capture = macos::stream::capture::start(source);
    auto encoder = macos::stream::encode::Encoder::create(static_cast<std::uint32_t>(figures.width),
                                                          static_cast<std::uint32_t>(figures.height),
                                                          7'200'000, 60);
    if (!capture || !encoder) {
      state.SkipWithError("no capture or encoder for the baseline");
      return;
    }
    std::optional<double> shown;
    std::shared_ptr<platform::capture::PixelBuffer> buffer;
    for (std::size_t i = 0; i < got.size(); ++i) {
      const double x = mover.x_at(got[i].pts);
      if (!shown || *shown != x) {
        const std::uint64_t moved = now_us();
        mover.put(x);
        shown = x;
        while (true) {
          auto work = inbox->wait(false, std::nullopt);
          if (work.frame && work.frame->captured_us > moved) {
            buffer = work.frame->buffer;
            break;
          }
        }
      }
      const auto t0 = std::chrono::steady_clock::now();
      auto out = encoder->encode(buffer, got[i].pts, got[i].key || i == 0);
      const auto t1 = std::chrono::steady_clock::now();
      if (!out) {
        state.SkipWithError("baseline encode failed");
        return;
      }
      if (const auto* frame = std::get_if<macos::stream::encode::Output::Frame>(&out->value)) {
        figures.bytes_alone += frame->bytes.size();
      }
      figures.bytes_received += got[i].bytes;
      const double us = static_cast<double>(std::chrono::duration_cast<std::chrono::microseconds>(t1 - t0).count());
      figures.encode_us.push_back(us);
      figures.ratio.push_back(figures.latency_us[i] / std::max(us, 1.0));
    }
    source->remove(inbox);
    inbox->stop();
  }
  state.counters["frames"] = 2 * FRAMES;
  state.counters["captured"] = static_cast<double>(figures.captured);
}

BENCHMARK(BM_DisplayStreamToOneViewer)->Iterations(1)->Unit(benchmark::kMillisecond)->UseRealTime();

template <typename T>
std::vector<T> part(const std::vector<T>& v, std::size_t from, std::size_t to) {
  return {v.begin() + static_cast<std::ptrdiff_t>(std::min(from, v.size())),
          v.begin() + static_cast<std::ptrdiff_t>(std::min(to, v.size()))};
}

void print_figures() {
  if (figures.ratio.empty()) return;
  const auto& f = figures;
  const double can = f.asked > 0 ? std::min(f.asked, REFRESH) : REFRESH;
  std::printf("\n%dx%d display, %zu frames received of %llu complete captures\n", f.width, f.height,
              f.latency_us.size(), static_cast<unsigned long long>(f.captured));
  std::printf("frames a second received: %.1f alone, %.1f beside a screenshot; the capture asks for %.0f, the display "
              "refreshes %.0f\n",
              f.alone, f.beside_screenshot, f.asked, REFRESH);
  std::printf("frames a second captured: %.1f alone, %.1f beside a screenshot\n", f.captured_alone, f.captured_beside);
  std::printf("access unit bytes: %llu received, %llu encoded alone\n", static_cast<unsigned long long>(f.bytes_received),
              static_cast<unsigned long long>(f.bytes_alone));
  const std::size_t n = static_cast<std::size_t>(FRAMES);
  for (const auto& [name, from] : {std::pair{"alone", std::size_t{0}}, std::pair{"beside a screenshot", n}}) {
    const auto buffered = part(f.buffered, from, from + n);
    const auto latency = part(f.latency_us, from, from + n), encode = part(f.encode_us, from, from + n);
    std::printf("%s: frames buffered between capture and viewer p50 %d, p99 %d, max %d%s\n", name,
                at_quantile(buffered, 0.5), at_quantile(buffered, 0.99), *std::max_element(buffered.begin(), buffered.end()),
                from == 0 ? " (goal: at most 1 at p99)" : "");
    std::printf("%s: capture-to-viewer us p50 %.0f, p95 %.0f; encode alone us p50 %.0f, p95 %.0f\n", name,
                at_quantile(latency, 0.5), at_quantile(latency, 0.95), at_quantile(encode, 0.5), at_quantile(encode, 0.95));
  }
  // As intervals, so that lower is better as in every ratio here.
  std::printf("\nratios of frame intervals (between frames received / what the stream can have: the interval its\n"
              "capture asks for, at least the display's refresh):\n");
  std::printf("  %-44s / %-28s %6.2fx  (goal %.2f: 55 a second)\n", "interval received, stream alone",
              "asked, at least refresh", can / f.alone, can / 55);
  std::printf("  %-44s / %-28s %6.2fx  (goal %.2f: 50 a second)\n", "interval received, beside a screenshot",
              "asked, at least refresh", can / f.beside_screenshot, can / 50);
  std::printf("  %-44s / %-28s %6.2fx\n", "interval captured, stream alone", "asked, at least refresh", can / f.captured_alone);
  std::printf("  %-44s / %-28s %6.2fx\n", "interval captured, beside a screenshot", "asked, at least refresh",
              can / f.captured_beside);
  const auto alone = part(f.ratio, 0, n), beside = part(f.ratio, n, 2 * n);
  std::printf("\nratios per frame (capture-to-viewer latency / the same buffer's encode alone):\n");
  std::printf("  %-44s / %-28s %6.2fx  (goal 1.5)\n", "capture-to-viewer p50, stream alone", "encode alone",
              at_quantile(alone, 0.5));
  std::printf("  %-44s / %-28s %6.2fx  (goal 2.5)\n", "capture-to-viewer p95, stream alone", "encode alone",
              at_quantile(alone, 0.95));
  std::printf("  %-44s / %-28s %6.2fx\n", "capture-to-viewer p50, beside a screenshot", "encode alone",
              at_quantile(beside, 0.5));
  std::printf("  %-44s / %-28s %6.2fx\n", "capture-to-viewer p95, beside a screenshot", "encode alone",
              at_quantile(beside, 0.95));
}

}  // namespace

int main(int argc, char** argv) {
  const int status = bench_ratio::run_then(argc, argv, print_figures);
  // The server's threads run until the process ends.
  remove_private_dirs();
  ::_exit(status);
}
