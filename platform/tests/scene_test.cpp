#include "platform/scene.h"

#include <fmt/format.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>

#include "platform/process.h"
#include "platform/window_server.h"
#include "platform/workspace.h"
#include "temp_dir.h"

namespace platform::scene {
namespace {

namespace fs = std::filesystem;

TEST(DefaultScene, IsABelievableDesktop) {
  auto w = parse(default_text(), "default.json");
  ASSERT_TRUE(w) << w.error();
  ASSERT_EQ(w->displays.size(), 1u);
  EXPECT_TRUE(w->displays[0].main);
  EXPECT_EQ(w->os.major, 14);
  auto* front = world::find_process(*w, w->front);
  ASSERT_NE(front, nullptr);
  EXPECT_EQ(front->policy, ActivationPolicy::Regular);

  int titled_normal = 0;
  for (std::size_t i = 0; i < w->windows.size(); ++i) {
    const auto& win = w->windows[i];
    ASSERT_NE(world::find_process(*w, win.owner), nullptr) << win.title;
    if (i > 0) {
      EXPECT_GE(w->windows[i - 1].layer, win.layer) << "higher layers are in front";
    }
    if (win.layer == world::level::NORMAL && !win.title.empty()) ++titled_normal;
  }
  EXPECT_GE(titled_normal, 3);
  for (auto& p : w->processes) EXPECT_TRUE(world::is_simulated_pid(p.pid)) << p.name;
  // The front application's first normal window is the frontmost normal window.
  for (auto& win : w->windows) {
    if (win.layer != world::level::NORMAL) continue;
    EXPECT_EQ(win.owner, w->front);
    break;
  }
}

TEST(DefaultScene, IsTheProcessWorldWithoutTheEnvironmentVariable) {
  ::unsetenv(ENV);
  world::reset();
  EXPECT_FALSE(world::load().has_value());
  EXPECT_EQ(process::os_version().major, 14);
  auto front = workspace::frontmost_application();
  ASSERT_TRUE(front);
  EXPECT_EQ(front->bundle_id, "com.apple.TextEdit");
  EXPECT_NE(window_server::main_display(), 0u);
}

TEST(Scene, ReadsEveryMember) {
  auto w = parse(R"({
    "os": {"major": 13, "minor": 6},
    "session": {"on_console": false, "locked": true, "user_name": "ana"},
    "permissions": {"accessibility": false, "screen_recording": false, "listen_event": false},
    "displays": [{"id": 3, "bounds": [0, 0, 800, 600]}, {"id": 4, "bounds": [800, 0, 800, 600], "main": true, "asleep": true}],
    "applications": [{"name": "Ed", "bundle_id": "x.ed", "pid": 10000042, "started_ms": 5, "policy": "accessory", "hidden": true},
                     {"name": "Helper", "app": false}],
    "windows": [{"owner": "x.ed", "title": "one", "bounds": [1, 2, 3, 4], "sharing": null, "number": 77},
                {"owner": "Helper", "bounds": [0, 0, 1, 1], "layer": 25, "alpha": 0.5, "on_screen": false, "sharing": "none"},
                {"owner": "Ed", "bounds": [0, 0, 1, 1]}],
    "front": "Ed"
  })",
                 "inline.json");
  ASSERT_TRUE(w) << w.error();
  EXPECT_EQ(w->os, (OsVersion{13, 6, 0}));
  EXPECT_FALSE(w->session.on_console);
  EXPECT_TRUE(w->session.locked);
  EXPECT_EQ(w->session.user_name, "ana");
  EXPECT_FALSE(w->permissions.accessibility || w->permissions.screen_recording || w->permissions.listen_event);
  EXPECT_FALSE(w->displays[0].main);
  EXPECT_TRUE(w->displays[1].main && w->displays[1].asleep);
  ASSERT_EQ(w->processes.size(), 2u);
  EXPECT_EQ(w->processes[0].pid, 10000042);
  EXPECT_EQ(w->processes[0].started_ms, 5);
  EXPECT_EQ(w->processes[0].policy, ActivationPolicy::Accessory);
  EXPECT_TRUE(w->processes[0].hidden);
  EXPECT_FALSE(w->processes[1].app);
  EXPECT_NE(w->processes[1].pid, 0);
  EXPECT_EQ(w->front, 10000042);
  ASSERT_EQ(w->windows.size(), 3u);
  EXPECT_EQ(w->windows[0].layer, 25);  // moved in front of the normal layer
  EXPECT_EQ(w->windows[0].sharing, Sharing::None);
  EXPECT_FALSE(w->windows[0].on_screen);
  EXPECT_EQ(w->windows[1].number, 77u);
  EXPECT_FALSE(w->windows[1].sharing.has_value());
  EXPECT_EQ(w->windows[1].bounds, (Rect{1, 2, 3, 4}));
  EXPECT_NE(w->windows[2].number, 77u);
  EXPECT_NE(w->windows[0].number, w->windows[2].number);
}

TEST(Scene, GeneratedPidsAndNumbersNeverTakeOnesGivenLater) {
  const auto first = world::World{}.next_pid;
  auto w = parse(fmt::format(R"({{
    "displays": [{{"bounds": [0, 0, 10, 10]}}],
    "applications": [{{"name": "a"}}, {{"name": "b", "pid": {}}}],
    "windows": [{{"owner": "a", "bounds": [0, 0, 1, 1]}}, {{"owner": "b", "bounds": [0, 0, 1, 1], "number": 1000}}]
  }})",
                            first),
                 "given.json");
  ASSERT_TRUE(w) << w.error();
  EXPECT_EQ(w->processes[1].pid, first);
  EXPECT_NE(w->processes[0].pid, first);
  EXPECT_EQ(w->windows[1].number, 1000u);
  EXPECT_NE(w->windows[0].number, 1000u);
}

TEST(Scene, MalformedScenesAreRefusedWithFilePlaceAndFault) {
  const std::string display = R"("displays": [{"bounds": [0, 0, 10, 10]}])";
  const struct {
    std::string text;
    std::string message;
  } cases[] = {
      {"{\n  \"displays\": [\n    {\"bounds\": [0, 0, 10, 10],}\n  ]\n}",
       "bad.json: parse error at line 3, column 31: "},
      {"", "bad.json: parse error at line 1, column 1: "},
      // The parser would take a NUL for the end of the text and read no further.
      {std::string("{\"displays\": [{\"bounds\": [0, 0, 10, 10]}]}\n  ") + '\0' + "junk",
       "bad.json: parse error at line 2, column 3: a NUL byte cannot appear in JSON text"},
      {"{\n  \"displays\": [{\"bounds\": [0, 0, 1e400, 10]}]}", "bad.json: parse error at line 2, column 38: number overflow parsing '1e400'"},
      {"[]", "bad.json: /: expected an object, found an array"},
      {"{}", "bad.json: /displays: missing: expected an array"},
      {R"({"displays": []})", "bad.json: /displays: a desktop needs at least one display"},
      {R"({"displays": [{"bounds": [0, 0, 10]}]})", "bad.json: /displays/0/bounds: expected [x, y, width, height] as four numbers"},
      {R"({"displays": [{"bounds": [0, 0, -1, 10]}]})", "bad.json: /displays/0/bounds: width and height must not be negative"},
      {R"({"displays": [{"bounds": [0, 0, 1, 1], "main": true}, {"bounds": [0, 0, 1, 1], "main": true}]})",
       "bad.json: /displays/1/main: only one display can be the main display"},
      {R"({"displays": [{"id": 2, "bounds": [0, 0, 1, 1]}, {"id": 2, "bounds": [0, 0, 1, 1]}]})",
       "bad.json: /displays/1/id: display id 2 is used twice"},
      {R"({"displays": [{"bounds": [0, 0, 1, 1], "bound": 1}]})", "bad.json: /displays/0/bound: unknown key"},
      {R"({"displays": [{"bounds": [0, 0, 1, 1], "a/b~": 1}]})", "bad.json: /displays/0/a~1b~0: unknown key"},
      {R"({)" + display + R"(, "os": {"major": "14"}})", "bad.json: /os/major: expected a whole number, found a string"},
      {R"({)" + display + R"(, "os": {"major": 14.5}})", "bad.json: /os/major: expected a whole number, found a number"},
      {R"({)" + display + R"(, "session": {"locked": 1}})", "bad.json: /session/locked: expected true or false, found a number"},
      {R"({)" + display + R"(, "applications": [{"bundle_id": "x"}]})",
       "bad.json: /applications/0/name: missing: every application needs a name"},
      {R"({)" + display + R"(, "applications": [{"name": "x", "policy": "background"}]})",
       "bad.json: /applications/0/policy: expected one of \"regular\", \"accessory\", \"prohibited\""},
      {R"({)" + display + R"(, "applications": [{"name": "x", "pid": 4242}]})",
       "bad.json: /applications/0/pid: simulated pids start at 10000000"},
      {R"({)" + display + R"(, "applications": [{"name": "x", "bundle_id": "b"}, {"name": "y", "bundle_id": "b"}]})",
       "bad.json: /applications/1/bundle_id: \"b\" is used twice"},
      {R"({)" + display + R"(, "windows": [{"owner": "nobody", "bounds": [0, 0, 1, 1]}]})",
       "bad.json: /windows/0/owner: no application \"nobody\""},
      {R"({)" + display + R"(, "applications": [{"name": "x"}], "windows": [{"owner": "x"}]})",
       "bad.json: /windows/0/bounds: missing: expected [x, y, width, height]"},
      {R"({)" + display + R"(, "applications": [{"name": "x"}], "windows": [{"owner": "x", "bounds": [0, 0, 1, 1], "alpha": 2}]})",
       "bad.json: /windows/0/alpha: must be between 0 and 1"},
      {R"({)" + display + R"(, "applications": [{"name": "x"}], "windows": [{"owner": "x", "bounds": [0, 0, 1, 1], "number": 5}, {"owner": "x", "bounds": [0, 0, 1, 1], "number": 5}]})",
       "bad.json: /windows/1/number: window number 5 is used twice"},
      {R"({)" + display + R"(, "applications": [{"name": "x"}], "windows": [{"owner": "x", "bounds": [0, 0, 1, 1], "number": 0}]})",
       "bad.json: /windows/0/number: must be between 1 and 4294967295"},
      {R"({)" + display + R"(, "front": "ghost"})", "bad.json: /front: no application \"ghost\""},
      // The parser would keep the last of two equal keys without a word.
      {R"({)" + display + R"(, "front": "x", "front": null})", "bad.json: /front: the key is given twice"},
      {R"({)" + display + R"(, "applications": [{"name": "x"}], "windows": [{"owner": "x", "bounds": [0, 0, 1, 1]}, {"owner": "x", "title": "a", "bounds": [0, 0, 1, 1], "title": "b"}]})",
       "bad.json: /windows/1/title: the key is given twice"},
  };
  for (auto& c : cases) {
    auto w = parse(c.text, "bad.json");
    ASSERT_FALSE(w) << c.text;
    EXPECT_EQ(w.error().substr(0, c.message.size()), c.message) << "got: " << w.error();
  }
}

class SceneFile : public ::testing::Test {
 protected:
  std::string write(const std::string& name, const std::string& text) { return temp_.write(name, text); }
  morvi_testing::TempDir temp_{"morvi-scene"};
  const fs::path& dir_ = temp_.path();
};

TEST_F(SceneFile, LoadsAFileAndNamesItInRefusals) {
  auto good = write("good.json", R"({"displays": [{"bounds": [0, 0, 10, 10]}]})");
  auto w = load_file(good);
  ASSERT_TRUE(w) << w.error();
  EXPECT_EQ(w->displays.size(), 1u);

  auto bad = write("bad.json", R"({"displays": [{"bounds": [0, 0, 10, 10]}], "front": 3})");
  w = load_file(bad);
  ASSERT_FALSE(w);
  EXPECT_EQ(w.error(), bad + ": /front: expected a string, found a number");

  const auto missing = (dir_ / "missing.json").string();
  w = load_file(missing);
  ASSERT_FALSE(w);
  EXPECT_EQ(w.error(), missing + ": the scene file cannot be read");

  // A directory opens like a file but has nothing to read: not a syntax error at line 1.
  w = load_file(dir_.string());
  ASSERT_FALSE(w);
  EXPECT_EQ(w.error(), dir_.string() + ": the scene file cannot be read");
}

}  // namespace
}  // namespace platform::scene
