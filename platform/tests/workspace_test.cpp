#include "platform/workspace.h"

#include <gtest/gtest.h>

#include <atomic>
#include <mutex>

#include "platform/ax.h"
#include "platform/clock.h"
#include "platform/faults.h"
#include "platform/scene.h"
#include "platform/window_server.h"
#include "platform/world.h"
#include "support/spin.h"

namespace platform::workspace {
namespace {

using namespace std::chrono_literals;
using testing::spin_until;

constexpr const char* CALCULATOR = "/System/Applications/Calculator.app";
constexpr const char* LEGACY = "/Applications/Utilities/Legacy Tool.app";

class Catalogue : public ::testing::Test {
 protected:
  void SetUp() override {
    world::reset();
    world::change([](world::World& w) {
      w.links["/Applications/Calc.app"] = CALCULATOR;
      w.links["/Volumes/Apps"] = "/Applications";
      w.links["/Volumes/Utils"] = "/Volumes/Apps/Utilities";
    });
  }
  void TearDown() override { world::reset(); }
};

TEST_F(Catalogue, FindsInstalledApplicationsByIdentifierNameAndPath) {
  EXPECT_EQ(url_for_bundle_identifier("com.apple.calculator"), CALCULATOR);
  EXPECT_EQ(url_for_bundle_identifier("com.apple.TextEdit"), "/System/Applications/TextEdit.app");  // running too
  EXPECT_EQ(url_for_bundle_identifier("com.apple.Calculator"), std::nullopt);  // identifiers compare exactly
  EXPECT_EQ(url_for_bundle_identifier(""), std::nullopt);
  EXPECT_EQ(full_path_for_application("Legacy Tool"), LEGACY);
  EXPECT_EQ(full_path_for_application("Legacy Tool.app"), LEGACY);
  EXPECT_EQ(full_path_for_application("Nowhere"), std::nullopt);

  auto legacy = bundle_at(LEGACY);
  ASSERT_TRUE(legacy);
  EXPECT_EQ(legacy->bundle_id, std::nullopt);
  EXPECT_EQ(legacy->name, "Legacy Tool");
  auto through_links = bundle_at("/Volumes/Utils/Legacy Tool.app/");
  ASSERT_TRUE(through_links);
  EXPECT_EQ(through_links->bundle_path, LEGACY);
  EXPECT_EQ(bundle_at("/Applications/Calc.app")->bundle_id, "com.apple.calculator");
  EXPECT_EQ(bundle_at("/Applications/Nowhere.app"), std::nullopt);
}

TEST_F(Catalogue, ResolvesSymbolicLinks) {
  const std::pair<const char*, std::optional<std::string>> cases[] = {
      {"/Applications/Calc.app", CALCULATOR},
      {"/Applications/Calc.app/Contents/Info.plist", std::string(CALCULATOR) + "/Contents/Info.plist"},
      {"/Volumes/Utils/Legacy Tool.app", LEGACY},  // a link to a path through another link
      {"/Volumes/Appsx/A.app", "/Volumes/Appsx/A.app"},  // a prefix that is not a whole component
      {"/Nowhere//At.app/", "/Nowhere/At.app"},
      {"relative/A.app", std::nullopt},
      {"", std::nullopt},
  };
  for (const auto& [path, expected] : cases) EXPECT_EQ(resolve_symlinks(path), expected) << path;
}

TEST_F(Catalogue, LinkLoopsEnd) {
  world::change([](world::World& w) {
    w.links["/a"] = "/b";
    w.links["/b"] = "/a";
  });
  EXPECT_TRUE(resolve_symlinks("/a/x.app"));
}

TEST_F(Catalogue, EveryDefaultApplicationHasAnIconOfItsOwn) {
  auto apps = installed_applications();
  ASSERT_GE(apps.size(), 10u);
  for (std::size_t i = 0; i < apps.size(); ++i)
    for (std::size_t j = i + 1; j < apps.size(); ++j)
      EXPECT_NE(apps[i].icon, apps[j].icon) << apps[i].name << " and " << apps[j].name;
}

TEST_F(Catalogue, RunningByIdentifierKeepsTerminatedEntriesTheWorkspaceReports) {
  auto text_edit = running_with_bundle_identifier("com.apple.TextEdit");
  ASSERT_EQ(text_edit.size(), 1u);
  world::change([&](world::World& w) {
    world::terminate(w, text_edit[0].pid);
    world::find_process(w, text_edit[0].pid)->still_reported = true;
  });
  auto after = running_with_bundle_identifier("com.apple.TextEdit");
  ASSERT_EQ(after.size(), 1u);
  EXPECT_TRUE(after[0].terminated);
  EXPECT_TRUE(running_with_bundle_identifier("com.apple.calculator").empty());
}

TEST(CatalogueScene, RefusesMalformedInstalledEntries) {
  const std::pair<const char*, const char*> cases[] = {
      {R"("installed": [{"name": "A", "bundle_path": "A.app"}])", "/installed/0/bundle_path"},
      {R"("installed": [{"name": "A", "bundle_path": "/A.app", "icon": [1, 2]}])", "/installed/0/icon"},
      {R"("installed": [{"name": "A", "bundle_path": "/A.app", "window_ms": 5}])", "/installed/0/window"},
      {R"("installed": [{"name": "A", "bundle_path": "/A.app"}, {"name": "B", "bundle_path": "/A.app"}])",
       "/installed/1/bundle_path"},
      {R"("installed": [{"name": "A", "bundle_path": "/A.app", "handler_ms": -1}])", "/installed/0/handler_ms"},
      {R"("links": {"rel": "/x"})", "/links/rel"},
  };
  for (const auto& [part, place] : cases) {
    const std::string text = std::string(R"({"displays": [{"bounds": [0, 0, 800, 600]}], )") + part + "}";
    auto w = scene::parse(text, "t.json");
    ASSERT_FALSE(w) << part;
    EXPECT_NE(w.error().find(place), std::string::npos) << w.error();
  }
}

// What a completion handler was given.
struct Answers {
  std::mutex mutex;
  int calls = 0;
  std::optional<RunningApplication> app;
  std::optional<std::string> error;

  OpenHandler handler() {
    return [this](std::optional<RunningApplication> a, std::optional<std::string> e) {
      std::lock_guard lock(mutex);
      ++calls;
      app = std::move(a);
      error = std::move(e);
    };
  }
  int count() {
    std::lock_guard lock(mutex);
    return calls;
  }
};

class Opening : public Catalogue {
 protected:
  void SetUp() override {
    Catalogue::SetUp();
    forget_opens();
    manual_ = clock::install_manual();
  }
  void TearDown() override {
    clock::uninstall_manual();
    Catalogue::TearDown();
  }
  // Moves the clock once the open's thread sleeps on it.
  void advance(clock::Duration d) {
    spin_until([&] { return manual_->waiters() > 0; });
    manual_->advance(d);
  }
  static std::optional<RunningApplication> running(std::string_view bundle_id) {
    for (auto& a : running_with_bundle_identifier(bundle_id))
      if (!a.terminated) return a;
    return std::nullopt;
  }
  static std::vector<world::Window> windows_of(pid_t pid) {
    std::vector<world::Window> out;
    for (auto& w : world::snapshot().windows)
      if (w.owner == pid) out.push_back(w);
    return out;
  }

  std::shared_ptr<clock::Manual> manual_;
};

TEST_F(Opening, StartsInTheBackgroundThenAnswersThenOpensItsWindowBehindTheFront) {
  const pid_t front = frontmost_application()->pid;
  Answers answers;
  OpenConfiguration config{false, false, std::nullopt};
  open_application(CALCULATOR, config, answers.handler());
  ASSERT_EQ(opens().size(), 1u);
  EXPECT_EQ(opens()[0].path, CALCULATOR);
  EXPECT_EQ(opens()[0].configuration, config);
  EXPECT_FALSE(running("com.apple.calculator"));

  advance(50ms);  // the process starts
  spin_until([] { return running("com.apple.calculator").has_value(); });
  const auto app = *running("com.apple.calculator");
  EXPECT_EQ(app.name, "Calculator");
  EXPECT_TRUE(world::is_simulated_pid(app.pid));
  EXPECT_EQ(answers.count(), 0);
  EXPECT_TRUE(windows_of(app.pid).empty());

  advance(30ms);  // the handler
  spin_until([&] { return answers.count() == 1; });
  EXPECT_EQ(answers.app->pid, app.pid);
  EXPECT_EQ(answers.error, std::nullopt);

  advance(170ms);  // 200 ms after the start: the first window
  spin_until([&] { return !windows_of(app.pid).empty(); });
  const auto snapshot = world::snapshot();
  EXPECT_EQ(snapshot.front, front);
  // Behind the front application's window, in front of the others.
  std::vector<pid_t> normal;
  for (auto& w : snapshot.windows)
    if (w.layer == world::level::NORMAL && world::effectively_on_screen(snapshot, w)) normal.push_back(w.owner);
  ASSERT_GE(normal.size(), 2u);
  EXPECT_EQ(normal[0], front);
  EXPECT_EQ(normal[1], app.pid);
  EXPECT_EQ(windows_of(app.pid)[0].title, "Calculator");
  // Its menu bar is there for the accessibility of the launched process.
  EXPECT_TRUE(snapshot.accessibility.at(app.pid)->menu_bar != 0);
}

TEST_F(Opening, AnApplicationThatActivatesItselfTakesTheFrontAsItStarts) {
  Answers answers;
  open_application("/System/Applications/Preview.app", {false, false, std::nullopt}, answers.handler());
  advance(50ms);
  spin_until([] { return running("com.apple.Preview").has_value(); });
  EXPECT_EQ(frontmost_application()->pid, running("com.apple.Preview")->pid);
}

TEST_F(Opening, ReopeningARunningApplicationAnswersItsPid) {
  const auto text_edit = *running("com.apple.TextEdit");
  const auto processes = world::snapshot().processes.size();
  Answers answers;
  open_application("/System/Applications/TextEdit.app", {false, false, std::nullopt}, answers.handler());
  advance(0ms);
  spin_until([&] { return answers.count() == 1; });
  EXPECT_EQ(answers.app->pid, text_edit.pid);
  EXPECT_EQ(world::snapshot().processes.size(), processes);
}

TEST_F(Opening, FailuresAndLateOrSilentHandlers) {
  // A handler before the process: it already names the pid the process then gets.
  world::change([](world::World& w) {
    auto& calc = *std::find_if(w.installed.begin(), w.installed.end(), [](auto& i) { return i.name == "Calculator"; });
    calc.launching.handler_ms = 10;
  });
  Answers early;
  open_application("/Applications/Calc.app", {false, false, std::nullopt}, early.handler());
  advance(10ms);
  spin_until([&] { return early.count() == 1; });
  ASSERT_TRUE(early.app);
  EXPECT_FALSE(running("com.apple.calculator"));
  advance(40ms);
  spin_until([] { return running("com.apple.calculator").has_value(); });
  EXPECT_EQ(running("com.apple.calculator")->pid, early.app->pid);

  // Nothing installed at the path.
  Answers missing;
  open_application("/Applications/Nowhere.app", {false, false, std::nullopt}, missing.handler());
  spin_until([&] { return missing.count() == 1; });
  EXPECT_FALSE(missing.app);
  EXPECT_NE(missing.error->find("Nowhere.app"), std::string::npos);

  // A handler that reports an error, and one that never runs.
  world::change([](world::World& w) {
    for (auto& i : w.installed) {
      if (i.name == "Legacy Tool") i.launching.handler_error = "The application is damaged.";
      if (i.name == "Menu Helper") i.launching.handler_ms.reset();
    }
  });
  Answers failing;
  open_application(LEGACY, {false, false, std::nullopt}, failing.handler());
  advance(80ms);
  spin_until([&] { return failing.count() == 1; });
  EXPECT_EQ(failing.error, "The application is damaged.");
  Answers silent;
  open_application("/Applications/Menu Helper.app", {false, false, std::nullopt}, silent.handler());
  advance(50ms);
  spin_until([] { return running("com.example.menuhelper").has_value(); });
  EXPECT_EQ(silent.count(), 0);
  EXPECT_TRUE(windows_of(running("com.example.menuhelper")->pid).empty());
}

}  // namespace
}  // namespace platform::workspace
