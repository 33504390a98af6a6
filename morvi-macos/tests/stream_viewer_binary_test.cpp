// The built morvi-macos on the default simulated desktop: a token, a viewer connection and live
// video of the main display that the system's ffmpeg decodes, and of single windows at both sizes
// showing the window's own pattern; the limits on viewers and window streams, eviction, closed and
// resized windows, and the end of a stream with its last viewer. The person's pointer, front
// application and key window stay where they were.
#include <gtest/gtest.h>

#include <cmath>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "strict_decoder.h"
#include "support/ipc_server.h"
#include "support/server_binary.h"
#include "support/viewer_client.h"

namespace {

namespace fs = std::filesystem;
using nlohmann::json;
using namespace test::viewer;

// A server with its control socket, in a fresh directory.
struct Desktop {
  test::TempDir dir;
  std::string socket = (dir.path() / "morvi.sock").string();
  std::string control_path = (dir.path() / "control.sock").string();
  test::ServerBinary server{socket, control_path};
  std::optional<test::Control> control;
  json before;

  // False (and a failed test) when the server does not come up.
  bool up() {
    if (!server.serving()) return false;
    control.emplace(control_path);
    before = control->ok({{"op", "world"}});
    return before.is_object();
  }
  // The normal window of the application with this bundle id.
  json window(const std::string& bundle_id) const {
    for (const auto& w : before["windows"]) {
      if (w["bundle_id"] == bundle_id && w["layer"] == 0 && w["on_screen"] == true) return w;
    }
    ADD_FAILURE() << "no window of " << bundle_id;
    return nullptr;
  }
  std::string token(const json& params = json::object()) {
    const json minted = server.ask("mint_token", params);
    EXPECT_TRUE(minted["result"].contains("token")) << minted.dump();
    return minted["result"].value("token", "");
  }
  // Whether standard error shows `line` within the safety limit.
  bool logged(const std::string& line) {
    return eventually([&] { return server.stderr_so_far().find(line) != std::string::npos; });
  }
  std::size_t count_logged(const std::string& text) {
    const std::string& all = server.stderr_so_far();
    std::size_t n = 0;
    for (auto at = all.find(text); at != std::string::npos; at = all.find(text, at + 1)) ++n;
    return n;
  }
  // Pointer, front application and key window as they were before the test.
  void expect_person_undisturbed() {
    const json after = control->ok({{"op", "world"}});
    EXPECT_EQ(after["pointer"], before["pointer"]);
    EXPECT_EQ(after["front"], before["front"]);
    EXPECT_EQ(after["key_window"], before["key_window"]);
  }
};

json window_params(std::uint32_t window, const char* size) { return {{"window", window}, {"size", size}}; }

struct Welcome {
  int width = 0, height = 0;
  std::uint32_t generation = 0;
};

// A viewer that sent its hello; the welcome when it got one (otherwise the frame it got instead
// is left for the test to read).
struct Viewer {
  std::unique_ptr<ViewerClient> client;
  std::optional<Welcome> welcome;
  std::optional<Frame> refusal;
};

Viewer open_viewer(Desktop& d, const json& params = json::object()) {
  Viewer v;
  const std::string token = d.token(params);
  v.client = std::make_unique<ViewerClient>(d.socket, params.dump());
  EXPECT_TRUE(v.client->replied());
  v.client->send(hello(token));
  auto first = v.client->read();
  if (first && first->kind == 1 && first->tag() == 1 && first->payload.size() == 15) {
    const Bytes& w = first->payload;
    EXPECT_EQ(w[1] | (w[2] << 8), 1);
    EXPECT_EQ(get32(w, 3), 5u);
    v.welcome = Welcome{w[7] | (w[8] << 8), w[9] | (w[10] << 8), get32(w, 11)};
  } else {
    v.refusal = first;
  }
  return v;
}

struct Video {
  std::uint32_t generation = 0, id = 0;
  std::uint64_t pts = 0;
  bool key = false;
  Bytes au;
};

// The next video frame; none when a close frame (returned through `closed`) or nothing came.
std::optional<Video> next_video(ViewerClient& c, std::optional<Frame>* closed = nullptr) {
  while (auto f = c.read()) {
    if (f->kind == 2) {
      if (closed) *closed = f;
      return std::nullopt;
    }
    if (f->tag() != 2) continue;
    const Bytes& p = f->payload;
    return Video{get32(p, 1), get32(p, 5), get64(p, 9), p[17] != 0, Bytes(p.begin() + 18, p.end())};
  }
  return std::nullopt;
}

// The close frame that ends the connection, after any video still on its way.
std::optional<Frame> close_frame(ViewerClient& c) {
  std::optional<Frame> closed;
  while (next_video(c, &closed)) {
  }
  return closed;
}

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

int luma_at(const test::Picture& p, double x, double y) {
  return p.luma[static_cast<std::size_t>(static_cast<int>(y) * p.width + static_cast<int>(x))];
}

// The picture shows window `n` of w x h points across `content_width` pixels from `left`, the
// full height: luma compared at points clear of the pattern's wrap-arounds.
void expect_pattern(const test::Picture& p, std::uint32_t n, double w, double h, double left, double content_width) {
  for (double px : {40.0, 120.0, 200.0, 300.0, 440.0}) {
    for (double py : {40.0, 130.0, 210.0, 300.0, 420.0}) {
      if (px >= w - 20 || py >= h - 20) continue;
      const double x = left + px * content_width / w, y = py * p.height / h;
      EXPECT_NEAR(luma_at(p, x, y), test::pattern_luma(n, px, py), 4) << "window point " << px << ", " << py;
    }
  }
}

TEST(ViewerBinary, StreamsTheDisplayThatFfmpegDecodesAndFreesAPlaceAtOnce) {
  Desktop d;
  ASSERT_TRUE(d.up());
  Viewer v = open_viewer(d);
  ASSERT_TRUE(v.welcome);
  EXPECT_EQ(v.welcome->width, 1728);
  EXPECT_EQ(v.welcome->height, 1080);

  const fs::path stream_file = d.dir.path() / "stream.h264";
  std::ofstream out(stream_file, std::ios::binary);
  // A window that moves keeps the display changing, so that frames keep coming.
  const json moving = d.window("com.apple.TextEdit");
  auto bounds = moving["bounds"];
  std::optional<Video> last;
  for (int frames = 0; frames < 6; ++frames) {
    auto f = next_video(*v.client);
    ASSERT_TRUE(f) << "after " << frames << " frames";
    EXPECT_EQ(f->generation, v.welcome->generation);
    if (last) {
      EXPECT_GT(f->id, last->id);
      EXPECT_GT(f->pts, last->pts);
    }
    const auto types = nal_types(f->au);
    ASSERT_TRUE(types) << "frame " << frames;
    if (frames == 0) {
      EXPECT_TRUE(f->key);
      ASSERT_GE(types->size(), 3u);
      EXPECT_EQ((std::vector<int>(types->begin(), types->begin() + 3)), (std::vector<int>{7, 8, 5}));
    } else if (!f->key) {
      for (int t : *types) EXPECT_TRUE(t != 7 && t != 8) << "a delta frame carries parameter sets";
    }
    out.write(reinterpret_cast<const char*>(f->au.data()), static_cast<std::streamsize>(f->au.size()));
    last = std::move(f);
    bounds[0] = bounds[0].get<double>() + 8;
    d.control->ok({{"op", "window"}, {"window", moving["window"]}, {"bounds", bounds}});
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
  std::vector<Viewer> others;
  for (int i = 0; i < 7; ++i) {
    others.push_back(open_viewer(d));
    ASSERT_TRUE(others.back().welcome) << i;
  }
  Viewer ninth = open_viewer(d);
  ASSERT_TRUE(ninth.refusal);
  ASSERT_EQ(ninth.refusal->tag(), 8);
  EXPECT_EQ(ninth.refusal->error_code(), 5);
  EXPECT_EQ(ninth.refusal->error_message(), "This Mac already streams to 8 viewers");
  auto closing = ninth.client->read();
  ASSERT_TRUE(closing);
  EXPECT_EQ(closing->kind, 2);
  EXPECT_EQ(closing->close_code(), 1011);
  EXPECT_EQ(closing->close_reason(), "This Mac already streams to 8 viewers");
  EXPECT_TRUE(ninth.client->ended());

  // One leaves; once its session has ended, its place is free for the very next viewer.
  const std::size_t detached = d.count_logged("viewer: detached");
  others.pop_back();
  ASSERT_TRUE(eventually([&] { return d.count_logged("viewer: detached") > detached; }));
  Viewer next = open_viewer(d);
  EXPECT_TRUE(next.welcome) << (next.refusal ? next.refusal->error_message() : "nothing came");

  d.expect_person_undisturbed();
}

TEST(ViewerBinary, WindowStreamsShowTheWindowAtBothSizesOnOneCaptureAndStopWithTheirLastViewer) {
  Desktop d;
  ASSERT_TRUE(d.up());
  const json textedit = d.window("com.apple.TextEdit");
  const std::uint32_t n = textedit["window"];
  const double w = textedit["bounds"][2], h = textedit["bounds"][3];

  Viewer small = open_viewer(d, window_params(n, "small"));
  ASSERT_TRUE(small.welcome);
  EXPECT_EQ(small.welcome->width, 532);
  EXPECT_EQ(small.welcome->height, 400);
  auto first = next_video(*small.client);
  ASSERT_TRUE(first);
  EXPECT_TRUE(first->key);
  {
    test::StrictDecoder decoder;
    const auto picture = decoder.decode(first->au);
    ASSERT_TRUE(picture);
    ASSERT_EQ(picture->width, 532);
    ASSERT_EQ(picture->height, 400);
    expect_pattern(*picture, n, w, h, 0, 532);
  }

  // A second small viewer joins the running encoder: its frame numbers go on from the first's.
  Viewer also_small = open_viewer(d, json{{"window", n}});
  ASSERT_TRUE(also_small.welcome);
  EXPECT_EQ(also_small.welcome->width, 532);
  auto joined = next_video(*also_small.client);
  ASSERT_TRUE(joined);
  EXPECT_TRUE(joined->key);
  EXPECT_GT(joined->id, first->id);

  // The expanded size adds an encoder on the same capture.
  Viewer expanded = open_viewer(d, window_params(n, "expanded"));
  ASSERT_TRUE(expanded.welcome);
  EXPECT_EQ(expanded.welcome->width, 1066);
  EXPECT_EQ(expanded.welcome->height, 800);
  auto big = next_video(*expanded.client);
  ASSERT_TRUE(big);
  {
    test::StrictDecoder decoder;
    const auto picture = decoder.decode(big->au);
    ASSERT_TRUE(picture);
    ASSERT_EQ(picture->width, 1066);
    ASSERT_EQ(picture->height, 800);
    expect_pattern(*picture, n, w, h, 0, 1066);
  }
  const std::string window = "viewer window " + std::to_string(n);
  EXPECT_EQ(d.count_logged(window + ": native "), 1u) << d.server.stderr_so_far();
  EXPECT_EQ(d.count_logged("viewer pipeline: 532x400 on "), 1u);
  EXPECT_EQ(d.count_logged("viewer pipeline: 1066x800 on "), 1u);

  // The small encoder stops only with its second viewer; the capture with the last one.
  small.client.reset();
  expanded.client.reset();
  EXPECT_TRUE(d.logged("viewer pipeline: 1066x800 stopped"));
  EXPECT_EQ(d.count_logged("viewer pipeline: 532x400 stopped"), 0u);
  EXPECT_EQ(d.count_logged(window + ": stream stopped"), 0u);
  also_small.client.reset();
  EXPECT_TRUE(d.logged("viewer pipeline: 532x400 stopped"));
  EXPECT_TRUE(d.logged(window + ": stream stopped"));

  d.expect_person_undisturbed();
}

TEST(ViewerBinary, AFourthWindowIsRefusedUntilOneWindowsViewersAllReportHidden) {
  Desktop d;
  ASSERT_TRUE(d.up());
  std::vector<Viewer> viewers;
  std::vector<std::uint32_t> numbers;
  for (const char* app : {"com.apple.Safari", "com.apple.finder", "com.apple.Notes"}) {
    numbers.push_back(d.window(app)["window"]);
    viewers.push_back(open_viewer(d, json{{"window", numbers.back()}}));
    ASSERT_TRUE(viewers.back().welcome) << app;
  }
  const std::uint32_t fourth = d.window("com.apple.Terminal")["window"];
  const std::string busy = "This Mac already streams 3 windows, each to a visible viewer";
  {
    Viewer refused = open_viewer(d, json{{"window", fourth}});
    ASSERT_TRUE(refused.refusal);
    EXPECT_EQ(refused.refusal->error_code(), 5);
    EXPECT_EQ(refused.refusal->error_message(), busy);
    auto closing = refused.client->read();
    ASSERT_TRUE(closing);
    EXPECT_EQ(closing->kind, 2);
    EXPECT_EQ(closing->close_code(), 4029);
    EXPECT_EQ(closing->close_reason(), busy);
  }

  // Finder's only viewer has its window out of sight: Finder's stream makes way.
  viewers[1].client->send(report(false));
  ASSERT_TRUE(d.logged("visible=false"));
  Viewer fourth_viewer = open_viewer(d, json{{"window", fourth}});
  ASSERT_TRUE(fourth_viewer.welcome) << (fourth_viewer.refusal ? fourth_viewer.refusal->error_message() : "");
  const std::string dropped = "Dropped for window " + std::to_string(fourth) + " while no viewer was visible";
  const auto evicted = close_frame(*viewers[1].client);
  ASSERT_TRUE(evicted);
  EXPECT_EQ(evicted->close_code(), 4009);
  EXPECT_EQ(evicted->close_reason(), dropped);
  EXPECT_TRUE(viewers[1].client->ended());
  EXPECT_TRUE(d.logged("viewer window " + std::to_string(numbers[1]) + ": dropped for window " +
                       std::to_string(fourth) + " while no viewer was visible"));
  // The visible ones keep their streams.
  for (std::size_t i : {0u, 2u}) EXPECT_TRUE(next_video(*viewers[i].client)) << numbers[i];
}

TEST(ViewerBinary, AResizedWindowIsLetterboxedAtTheSameSizeAndAClosedOneEndsItsViewers) {
  Desktop d;
  ASSERT_TRUE(d.up());
  const json textedit = d.window("com.apple.TextEdit");
  const std::uint32_t n = textedit["window"];
  Viewer v = open_viewer(d, json{{"window", n}});
  ASSERT_TRUE(v.welcome);
  test::StrictDecoder decoder;
  auto first = next_video(*v.client);
  ASSERT_TRUE(first && decoder.decode(first->au));

  // Half as wide: the capture keeps its size and draws the window in the middle, full height.
  auto bounds = textedit["bounds"];
  bounds[2] = 320;
  d.control->ok({{"op", "window"}, {"window", n}, {"bounds", bounds}});
  ASSERT_TRUE(d.logged("viewer window " + std::to_string(n) + ": resized to 320x480 pt"));
  // 532 x 400 holds 320 x 480 points as 266 x 400 pixels from x = 133.
  const auto letterboxed = [](const test::Picture& p) {
    return std::abs(luma_at(p, 60, 200) - 16) < 8 && std::abs(luma_at(p, 470, 200) - 16) < 8 &&
           luma_at(p, 266, 200) > 40;
  };
  std::optional<test::Picture> picture;
  for (int i = 0; i < 40 && !(picture && letterboxed(*picture)); ++i) {
    // Moving the window makes the next capture; its pattern moves with it.
    bounds[0] = bounds[0].get<double>() + 1;
    d.control->ok({{"op", "window"}, {"window", n}, {"bounds", bounds}});
    auto f = next_video(*v.client);
    ASSERT_TRUE(f);
    picture = decoder.decode(f->au);
    ASSERT_TRUE(picture);
  }
  ASSERT_EQ(picture->width, 532);
  ASSERT_EQ(picture->height, 400);
  ASSERT_TRUE(letterboxed(*picture));
  expect_pattern(*picture, n, 320, 480, 133, 266);

  d.control->ok({{"op", "window"}, {"window", n}, {"close", true}});
  const auto closed = close_frame(*v.client);
  ASSERT_TRUE(closed);
  EXPECT_EQ(closed->close_code(), 4004);
  EXPECT_EQ(closed->close_reason(), "Window " + std::to_string(n) + " closed");
  EXPECT_TRUE(v.client->ended());

  const json after = d.control->ok({{"op", "world"}});
  EXPECT_EQ(after["pointer"], d.before["pointer"]);
  EXPECT_EQ(after["front"], d.before["front"]);
}

}  // namespace
