// Screenshot encoding: `encode` (crop, conversion and lossless WebP) of 1440 x 900 and
// 2880 x 1800 pictures against PNG (libpng, default level) of the same pixels in the same run:
// time ratio, size ratio and byte counts. Two pictures: the default desktop as the simulated
// Mac paints it, and a desktop-like picture made here (flat panels, text-like strokes, a noisy
// photo), since the painted pattern compresses far better than real screens do.
//
// Then a sweep of libwebp's lossless levels and thread setting on the 2880 x 1800 pictures,
// which ends with the level that the encoder's constant should hold: the lowest whose files are
// smaller than PNG's on both pictures with an encode of at most 750 ms. Measure on two cores:
//   taskset -c 0,1 build/release/bench/bench_screenshot_encode
#include <benchmark/benchmark.h>
#include <png.h>

#include <cstdio>
#include <future>
#include <map>
#include <random>
#include <string>
#include <vector>

#include "macos/capture/encode.h"
#include "platform/capture.h"
#include "ratio.h"

namespace {

namespace cap = macos::capture;
namespace pc = platform::capture;

constexpr double LIMIT_MS = 750;

struct Picture {
  std::uint64_t width = 0, height = 0, stride = 0;
  std::vector<std::uint8_t> bgra;  // padded rows, as the capture delivers them
  std::vector<std::uint8_t> rgba;  // tight rows, for the encoder sweep
};

void fill_rgba(Picture& p) {
  p.rgba.resize(p.width * p.height * 4);
  for (std::uint64_t y = 0; y < p.height; ++y)
    for (std::uint64_t x = 0; x < p.width; ++x) {
      const auto* s = p.bgra.data() + y * p.stride + x * 4;
      auto* d = p.rgba.data() + (y * p.width + x) * 4;
      d[0] = s[2], d[1] = s[1], d[2] = s[0], d[3] = s[3];
    }
}

// The default desktop's main display, painted by the simulated Mac (1440 x 900 points).
Picture painted(std::uint64_t width) {
  if (width == 1440) pc::set_knobs({.scale = 1.0f});
  std::promise<std::shared_ptr<const pc::ShareableContent>> listed;
  pc::get_shareable_content(true, true, [&](std::shared_ptr<const pc::ShareableContent> c, std::optional<pc::Error>) {
    listed.set_value(std::move(c));
  });
  auto content = listed.get_future().get();
  auto filter = pc::filter_display_excluding_windows(content->displays.at(0), {});
  filter->set_include_menu_bar(true);
  pc::reset();
  pc::Configuration config;
  config.width = width;
  config.height = width * 900 / 1440;
  std::promise<std::shared_ptr<const pc::Image>> shot;
  pc::capture_image(filter, config, [&](std::shared_ptr<const pc::Image> i, std::optional<pc::Error>) { shot.set_value(i); });
  auto image = shot.get_future().get();
  Picture p{image->width, image->height, image->bytes_per_row, *image->provider->bytes, {}};
  fill_rgba(p);
  return p;
}

// A picture shaped like a real desktop: a smooth wallpaper, flat window panels with title bars
// and sidebars, lines of small dark glyph strokes, and a noisy photo.
Picture desktop_like(std::uint64_t width) {
  const std::uint64_t height = width * 900 / 1440;
  const double k = width / 1440.0;
  Picture p{width, height, width * 4 + 64, {}, {}};
  p.bgra.assign(p.stride * height, 0);
  auto put = [&](std::int64_t x, std::int64_t y, int r, int g, int b) {
    if (x < 0 || y < 0 || x >= static_cast<std::int64_t>(width) || y >= static_cast<std::int64_t>(height)) return;
    auto* px = p.bgra.data() + y * p.stride + x * 4;
    px[0] = static_cast<std::uint8_t>(b), px[1] = static_cast<std::uint8_t>(g), px[2] = static_cast<std::uint8_t>(r);
    px[3] = 255;
  };
  auto rect = [&](double x, double y, double w, double h, int r, int g, int b) {
    for (auto j = static_cast<std::int64_t>(y * k); j < static_cast<std::int64_t>((y + h) * k); ++j)
      for (auto i = static_cast<std::int64_t>(x * k); i < static_cast<std::int64_t>((x + w) * k); ++i) put(i, j, r, g, b);
  };
  for (std::uint64_t y = 0; y < height; ++y)
    for (std::uint64_t x = 0; x < width; ++x)
      put(x, y, 40 + static_cast<int>(60.0 * y / height), 70 + static_cast<int>(50.0 * x / width), 120);
  rect(0, 0, 1440, 24, 236, 236, 236);  // menu bar
  std::mt19937 random(11);
  auto text = [&](double x, double y, double w, double h) {
    for (double line = y + 8; line + 12 < y + h; line += 20) {
      double gx = x + 8;
      while (gx < x + w - 20) {
        const int word = 2 + static_cast<int>(random() % 8);
        for (int c = 0; c < word; ++c) {
          const double cw = 5 + random() % 4;
          for (int s = 0; s < 3; ++s) {  // three strokes a glyph, with soft edges
            const int kind = random() % 3;
            const double sx = gx + random() % static_cast<int>(cw), sy = line + random() % 6;
            for (double t = 0; t < 7; t += 0.5 / k) {
              const double px = kind == 0 ? sx : sx + (kind == 2 ? t * 0.4 : t * 0.8);
              const double py = kind == 1 ? sy + 3 : sy + t;
              put(static_cast<std::int64_t>(px * k), static_cast<std::int64_t>(py * k), 30, 30, 30);
              put(static_cast<std::int64_t>(px * k) + 1, static_cast<std::int64_t>(py * k), 140, 140, 140);
            }
          }
          gx += cw + 1;
        }
        gx += 6;
      }
    }
  };
  struct Win {
    double x, y, w, h;
  };
  for (const Win& win : {Win{80, 60, 1100, 720}, Win{500, 100, 820, 560}, Win{160, 120, 640, 480}}) {
    rect(win.x - 1, win.y - 1, win.w + 2, win.h + 2, 180, 180, 180);  // border
    rect(win.x, win.y, win.w, win.h, 252, 252, 252);
    rect(win.x, win.y, win.w, 28, 232, 232, 232);  // title bar
    rect(win.x + 10, win.y + 9, 12, 12, 255, 95, 87);
    rect(win.x + 30, win.y + 9, 12, 12, 254, 188, 46);
    rect(win.x + 50, win.y + 9, 12, 12, 40, 200, 64);
    rect(win.x, win.y + 28, 180, win.h - 28, 240, 240, 243);  // sidebar
    text(win.x + 4, win.y + 36, 170, win.h - 40);
    text(win.x + 190, win.y + 36, win.w - 200, win.h - 40);
  }
  // A photo inside the front window.
  std::normal_distribution<double> noise(0, 18);
  for (auto j = static_cast<std::int64_t>(330 * k); j < static_cast<std::int64_t>(570 * k); ++j)
    for (auto i = static_cast<std::int64_t>(420 * k); i < static_cast<std::int64_t>(780 * k); ++i) {
      auto clamp = [](double v) { return static_cast<int>(std::max(0.0, std::min(255.0, v))); };
      put(i, j, clamp(120 + 80 * std::sin(i / (40 * k)) + noise(random)), clamp(140 + 60 * std::cos(j / (30 * k)) + noise(random)),
          clamp(90 + noise(random)));
    }
  fill_rgba(p);
  return p;
}

const Picture& picture(int kind, std::uint64_t width) {
  static std::map<std::pair<int, std::uint64_t>, Picture> made;
  auto it = made.find({kind, width});
  if (it == made.end()) it = made.emplace(std::pair{kind, width}, kind == 0 ? painted(width) : desktop_like(width)).first;
  return it->second;
}

const char* NAMES[] = {"painted", "desktop_like"};

void encode(benchmark::State& state, int kind, std::uint64_t width) {
  const auto& p = picture(kind, width);
  const cap::Geometry g{{0, 0, 1440, 900}, cap::Mode::of_display(1), width / 1440.0, p.width, p.height};
  const cap::Pixels pixels{p.bgra.data(), p.bgra.size(), p.width, p.height, p.stride, false, true};
  std::size_t bytes = 0;
  for (auto _ : state) {
    auto out = cap::encode(pixels, g, std::nullopt, platform::clock::Instant::max());
    if (!out) state.SkipWithError(out.error().context.c_str());
    bytes = out ? out->webp.size() : 0;
    benchmark::DoNotOptimize(out);
  }
  state.counters["bytes"] = static_cast<double>(bytes);
}

void png(benchmark::State& state, int kind, std::uint64_t width) {
  const auto& p = picture(kind, width);
  std::vector<std::uint8_t> file;
  for (auto _ : state) {
    file.clear();
    png_structp w = png_create_write_struct(PNG_LIBPNG_VER_STRING, nullptr, nullptr, nullptr);
    png_infop info = png_create_info_struct(w);
    if (setjmp(png_jmpbuf(w))) {
      png_destroy_write_struct(&w, &info);
      state.SkipWithError("libpng failed");
      break;
    }
    png_set_write_fn(
        w, &file,
        [](png_structp s, png_bytep data, png_size_t n) {
          auto* out = static_cast<std::vector<std::uint8_t>*>(png_get_io_ptr(s));
          out->insert(out->end(), data, data + n);
        },
        nullptr);
    png_set_IHDR(w, info, static_cast<png_uint_32>(p.width), static_cast<png_uint_32>(p.height), 8,
                 PNG_COLOR_TYPE_RGB_ALPHA, PNG_INTERLACE_NONE, PNG_COMPRESSION_TYPE_DEFAULT, PNG_FILTER_TYPE_DEFAULT);
    png_write_info(w, info);
    for (std::uint64_t y = 0; y < p.height; ++y) png_write_row(w, p.rgba.data() + y * p.width * 4);
    png_write_end(w, info);
    png_destroy_write_struct(&w, &info);
    benchmark::DoNotOptimize(file.data());
  }
  state.counters["bytes"] = static_cast<double>(file.size());
}

void level(benchmark::State& state, int kind, int level, bool threads) {
  const auto& p = picture(kind, 2880);
  std::size_t bytes = 0;
  for (auto _ : state) {
    auto out = cap::webp_lossless(p.rgba.data(), p.width, p.height, level, threads);
    if (!out) state.SkipWithError(out.error().c_str());
    bytes = out ? out->size() : 0;
  }
  state.counters["bytes"] = static_cast<double>(bytes);
}

std::string name(const char* what, int kind, std::uint64_t width) {
  return std::string(what) + "/" + NAMES[kind] + "/" + std::to_string(width);
}
std::string level_name(int kind, int l, bool threads) {
  return std::string("level/") + NAMES[kind] + "/" + std::to_string(l) + (threads ? "/threads" : "/single");
}

// Keeps each run's time and byte count for the tables at the end.
class Reporter : public bench_ratio::Reporter {
 public:
  void ReportRuns(const std::vector<Run>& runs) override {
    for (const auto& run : runs) {
      if (run.run_type != Run::RT_Iteration || run.iterations == 0) continue;
      // The registered name, without the "/iterations:2" that the run's full name adds.
      const auto& key = run.run_name.function_name;
      ms_[key] = run.GetAdjustedRealTime() * (run.time_unit == benchmark::kMillisecond ? 1 : 1e-6);
      auto b = run.counters.find("bytes");
      if (b != run.counters.end()) bytes_[key] = b->second.value;
    }
    bench_ratio::Reporter::ReportRuns(runs);
  }

  void tables() const {
    std::printf("\nencode against PNG (time ratio, size ratio, bytes):\n");
    for (int kind = 0; kind < 2; ++kind)
      for (std::uint64_t width : {1440u, 2880u}) {
        const auto e = name("encode", kind, width), p = name("png", kind, width);
        if (!ms_.count(e) || !ms_.count(p)) continue;
        std::printf("  %-22s %5llu  time %5.2fx  size %5.3fx  webp %9.0f  png %9.0f\n", NAMES[kind],
                    static_cast<unsigned long long>(width), ms_.at(e) / ms_.at(p), bytes_.at(e) / bytes_.at(p),
                    bytes_.at(e), bytes_.at(p));
      }
    std::printf("\nlossless levels at 2880 x 1800 (ms, bytes; png bytes %0.f and %0.f):\n",
                bytes_.count(name("png", 0, 2880)) ? bytes_.at(name("png", 0, 2880)) : 0.0,
                bytes_.count(name("png", 1, 2880)) ? bytes_.at(name("png", 1, 2880)) : 0.0);
    std::printf("  level threads  painted ms   bytes     desktop_like ms   bytes\n");
    int pick = -1;
    bool pick_threads = false;
    for (int l = 0; l <= 9; ++l)
      for (bool threads : {false, true}) {
        const auto a = level_name(0, l, threads), b = level_name(1, l, threads);
        if (!ms_.count(a) || !ms_.count(b)) continue;
        std::printf("  %5d %7s  %10.1f %9.0f  %15.1f %9.0f\n", l, threads ? "yes" : "no", ms_.at(a), bytes_.at(a),
                    ms_.at(b), bytes_.at(b));
        const bool smaller = bytes_.count(name("png", 0, 2880)) && bytes_.at(a) < bytes_.at(name("png", 0, 2880)) &&
                             bytes_.at(b) < bytes_.at(name("png", 1, 2880));
        const bool fast = ms_.at(a) <= LIMIT_MS && ms_.at(b) <= LIMIT_MS;
        if (smaller && fast && (pick < 0 || (pick == l && !pick_threads && threads &&
                                             ms_.at(a) + ms_.at(b) < ms_.at(level_name(0, l, false)) +
                                                                         ms_.at(level_name(1, l, false))))) {
          pick = l;
          pick_threads = threads;
        }
      }
    if (pick >= 0) {
      std::printf("\npick: level %d, threads %s\n", pick, pick_threads ? "yes" : "no");
    } else {
      std::printf("\npick: no level meets both conditions\n");
    }
  }

 private:
  std::map<std::string, double> ms_, bytes_;
};

}  // namespace

int main(int argc, char** argv) {
  std::vector<std::pair<std::string, std::string>> pairs;
  for (int kind = 0; kind < 2; ++kind)
    for (std::uint64_t width : {1440u, 2880u}) {
      benchmark::RegisterBenchmark(name("encode", kind, width).c_str(), encode, kind, width)->Unit(benchmark::kMillisecond);
      benchmark::RegisterBenchmark(name("png", kind, width).c_str(), png, kind, width)->Unit(benchmark::kMillisecond);
      pairs.emplace_back(name("encode", kind, width), name("png", kind, width));
    }
  for (int l = 0; l <= 9; ++l)
    for (bool threads : {false, true})
      for (int kind = 0; kind < 2; ++kind)
        benchmark::RegisterBenchmark(level_name(kind, l, threads).c_str(), level, kind, l, threads)
            ->Unit(benchmark::kMillisecond)
            ->Iterations(2);
  benchmark::Initialize(&argc, argv);
  if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 1;
  Reporter reporter;
  benchmark::RunSpecifiedBenchmarks(&reporter);
  reporter.print(pairs);
  reporter.tables();
  benchmark::Shutdown();
  return 0;
}
