// The application list on a small desktop: who is listed, in which order, and each window's
// title, focus mark and order; its limits; the job's main-thread rule; bundle paths.
#include "macos/apps/apps.h"

#include <gtest/gtest.h>

#include <thread>
#include <tuple>

#include "macos/apps/bundle_path.h"
#include "platform/faults.h"
#include "platform/world.h"
#include "support/sim_scene.h"

namespace {

namespace world = platform::world;
namespace faults = platform::faults;

constexpr const char* SCENE = R"({
  "displays": [{"id": 1, "bounds": [0, 0, 1440, 900], "main": true}],
  "applications": [
    {"name": "Editor", "bundle_id": "com.example.editor", "bundle_path": "/Applications/Editor.app", "pid": 10000001},
    {"name": "Helper", "bundle_id": "com.example.helper", "policy": "accessory", "pid": 10000002},
    {"name": "Agent", "bundle_id": "com.example.agent", "policy": "accessory", "pid": 10000003},
    {"name": "Empty", "pid": 10000004},
    {"name": "Gone", "bundle_id": "com.example.gone", "pid": 10000005},
    {"name": "Single", "bundle_id": "com.example.single", "pid": 10000006}],
  "windows": [
    {"owner": "Single", "number": 2021, "title": "cg-single", "bounds": [10, 600, 300, 200], "tree": {"title": "AX Single"}},
    {"owner": "Editor", "number": 2002, "title": "cg-two", "bounds": [3000, 100, 400, 400], "tree": {"title": ""}},
    {"owner": "Editor", "number": 2004, "title": "cg-four", "bounds": [-3000, 100, 400, 400]},
    {"owner": "Editor", "number": 2001, "title": "cg-one", "bounds": [100, 100, 400, 400], "tree": {"title": "AX One"}},
    {"owner": "Helper", "number": 2011, "title": "helper", "bounds": [600, 100, 200, 200]},
    {"owner": "Gone", "number": 2031, "title": "gone", "bounds": [600, 400, 200, 200]}],
  "front": "Single"
})";

// What a test compares of a listed application.
using Row = std::tuple<std::int32_t, bool, std::vector<std::tuple<std::uint32_t, std::string, bool, bool>>>;

std::vector<Row> rows(const std::vector<model::App>& apps) {
  std::vector<Row> out;
  for (const auto& a : apps) {
    std::vector<std::tuple<std::uint32_t, std::string, bool, bool>> windows;
    for (const auto& w : a.windows)
      windows.emplace_back(w.target.window_id, w.title.value_or("(none)"), w.focused, w.parked_offscreen);
    out.emplace_back(a.pid, a.active, std::move(windows));
  }
  return out;
}

class Apps : public testing_support::SimScene {
 protected:
  void SetUp() override {
    open_scene(SCENE, "apps");
    world::change([](world::World& w) {
      auto* gone = world::find_process(w, 10'000'005);
      gone->terminated = true;
      gone->still_reported = true;
    });
  }
  void TearDown() override {
    faults::reset();
    close_scene();
  }
};

TEST_F(Apps, ListsWorkableApplicationsWithOrderedWindows) {
  auto apps = macos::windows::apps();
  ASSERT_TRUE(apps) << apps.error().context;
  // The focused window first even when parked; a parked window after the others; accessibility
  // titles only where an application has two windows or more and the title is not empty.
  const std::vector<Row> expected = {
      {10'000'001, false, {{2002, "cg-two", true, true}, {2001, "AX One", false, false}, {2004, "cg-four", false, true}}},
      {10'000'002, false, {{2011, "helper", true, false}}},
      {10'000'004, false, {}},
      {10'000'006, true, {{2021, "cg-single", true, false}}},
  };
  EXPECT_EQ(rows(*apps), expected);

  const auto& editor = (*apps)[0];
  EXPECT_EQ(editor.bundle_identifier, "com.example.editor");
  EXPECT_EQ(editor.name, "Editor");
  EXPECT_EQ(editor.bundle_path, "/Applications/Editor.app") << "a missing path stays as given";
  EXPECT_EQ(editor.windows[0].target.process_started_at_ms,
            world::read([](const world::World& w) { return world::find_process(w, 10'000'001)->started_ms; }));
  EXPECT_EQ(editor.windows[0].target.bounds, (model::Bounds{3000, 100, 400, 400}));
  EXPECT_EQ((*apps)[2].bundle_identifier, std::nullopt);
  EXPECT_EQ((*apps)[2].bundle_path, std::nullopt);
}

// Accessibility that cannot answer leaves the window-list titles and no focus mark.
TEST_F(Apps, WithoutAccessibilityWindowsKeepTheirListTitles) {
  world::change([](world::World& w) { w.permissions.accessibility = false; });
  auto apps = macos::windows::apps();
  ASSERT_TRUE(apps);
  ASSERT_EQ((*apps)[0].pid, 10'000'001);
  std::vector<std::tuple<std::uint32_t, std::string, bool>> windows;
  for (const auto& w : (*apps)[0].windows) windows.emplace_back(w.target.window_id, *w.title, w.focused);
  EXPECT_EQ(windows, (std::vector<std::tuple<std::uint32_t, std::string, bool>>{
                         {2001, "cg-one", false}, {2002, "cg-two", false}, {2004, "cg-four", false}}));
}

TEST_F(Apps, UnreadableStartTimeDropsTheWindowsOnly) {
  faults::set("bsd_info", faults::Fault::fail(10).times(1));  // the first application's read
  auto apps = macos::windows::apps();
  ASSERT_TRUE(apps);
  EXPECT_EQ((*apps)[0].pid, 10'000'001);
  EXPECT_TRUE((*apps)[0].windows.empty());
  EXPECT_EQ((*apps)[1].windows.size(), 1u);
}

TEST_F(Apps, AtMost1024RunningApplications) {
  const auto fill = [](std::size_t total) {
    world::change([&](world::World& w) {
      std::size_t running = 0;
      for (const auto& p : w.processes) running += p.app && (!p.terminated || p.still_reported);
      while (running < total) {
        world::Process p;
        p.name = "Filler";
        p.policy = platform::ActivationPolicy::Accessory;
        world::add_process(w, p);
        ++running;
      }
    });
  };
  fill(1024);
  EXPECT_TRUE(macos::windows::apps());
  fill(1025);
  auto refused = macos::windows::apps();
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().code, error::Code::TooLarge);
  EXPECT_EQ(refused.error().context, "Application enumeration exceeds 1024 entries");
}

TEST_F(Apps, ReplyIsMadeOnTheMainThreadOnly) {
  auto reply = macos::apps();
  ASSERT_TRUE(reply);
  ASSERT_EQ((*reply)["apps"].size(), 4u);
  EXPECT_EQ((*reply)["apps"][3]["windows"][0]["title"], "cg-single");
  Result<nlohmann::json> off = nlohmann::json();
  std::thread([&] { off = macos::apps(); }).join();
  ASSERT_FALSE(off);
  EXPECT_EQ(off.error().code, error::Code::Internal);
  EXPECT_EQ(off.error().context, "AppKit access requires the process main thread");
}

TEST(BundlePath, ResolvesLinksAndKeepsWhatCannotBeResolved) {
  platform::world::reset();
  platform::world::change([](platform::world::World& w) { w.links["/Applications/Link.app"] = "/Applications/Real.app"; });
  EXPECT_EQ(macos::launch::bundle_path("/Applications/Link.app"), "/Applications/Real.app");
  EXPECT_EQ(macos::launch::bundle_path("/nowhere/Missing.app"), "/nowhere/Missing.app");
  EXPECT_EQ(macos::launch::bundle_path(""), std::nullopt);
  platform::world::reset();
}

}  // namespace
