// Quitting on a small desktop, the waits on the manual clock: the Quit item pressed and answered,
// a save sheet, SIGTERM ignored, no menu bar, accessibility failures, kill's errors and a pid that
// a new process takes over while the server waits.
#include "macos/apps/quit.h"

#include <gtest/gtest.h>
#include <signal.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <functional>
#include <future>
#include <string>
#include <thread>

#include "macos/ax/windows.h"
#include "platform/ax.h"
#include "platform/faults.h"
#include "platform/world.h"
#include "support/sim_scene.h"

namespace {

namespace world = platform::world;
namespace faults = platform::faults;
namespace clock = platform::clock;
namespace sax = platform::sim::ax;
using nlohmann::json;
using namespace std::chrono_literals;

constexpr pid_t EDITOR = 10'000'001;
constexpr pid_t AGENT = 10'000'002;
constexpr pid_t PROBE = 10'000'003;

// Editor has the usual menus; Agent, an accessory, has none; Probe's application menu is filled by
// each test.
constexpr const char* SCENE = R"({
  "displays": [{"id": 1, "bounds": [0, 0, 1440, 900], "main": true}],
  "applications": [
    {"name": "Editor", "bundle_id": "com.example.editor", "pid": 10000001,
     "menu_bar": [
       {"role": "AXMenuBarItem", "title": "Apple", "actions": ["AXPress"], "children": [{"role": "AXMenu", "children": [
         {"role": "AXMenuItem", "title": "About This Mac", "actions": ["AXPress"]},
         {"role": "AXMenuItem", "title": "Log Out person…", "actions": ["AXPress"],
          "attributes": {"AXMenuItemCmdChar": "Q", "AXMenuItemCmdModifiers": 1}}]}]},
       {"role": "AXMenuBarItem", "title": "Editor", "actions": ["AXPress"], "children": [{"role": "AXMenu", "children": [
         {"role": "AXMenuItem", "title": "Hide Editor", "actions": ["AXPress"],
          "attributes": {"AXMenuItemCmdChar": "H", "AXMenuItemCmdModifiers": 0}},
         {"role": "AXMenuItem", "title": "Quit Editor", "actions": ["AXPress"],
          "attributes": {"AXMenuItemCmdChar": "Q", "AXMenuItemCmdModifiers": 0}}]}]}]},
    {"name": "Agent", "bundle_id": "com.example.agent", "policy": "accessory", "pid": 10000002},
    {"name": "Probe", "bundle_id": "com.example.probe", "pid": 10000003,
     "menu_bar": [{"role": "AXMenuBarItem", "title": "Probe", "children": [{"role": "AXMenu"}]}]}],
  "windows": [
    {"owner": "Probe", "number": 3001, "title": "Probe", "bounds": [700, 100, 400, 400]},
    {"owner": "Editor", "number": 3002, "title": "Draft", "bounds": [100, 100, 500, 400]}],
  "front": "Probe"
})";

class Quit : public testing_support::SimScene {
 protected:
  void SetUp() override { open_scene(SCENE, "quit"); }
  void TearDown() override {
    sax::set_message_hook({});
    faults::reset();
    close_scene();
  }

  struct Run {
    Result<json> result;
    clock::Duration waited;  // on the manual clock
    std::string said;        // standard error
  };

  // Quits on a thread of its own and moves the clock on whenever somebody waits on it; `midway`
  // runs once a second has passed.
  Run quit(pid_t pid, const std::function<void()>& midway = {}) {
    const auto start = clock::now();
    testing::internal::CaptureStderr();
    auto running = std::async(std::launch::async, [pid] { return macos::quit::quit(pid); });
    bool done_midway = false;
    while (running.wait_for(20us) != std::future_status::ready) {
      if (clock_->waiters() == 0) continue;
      if (midway && !done_midway && clock::now() - start >= 1s) {
        midway();
        done_midway = true;
      }
      clock_->advance(10ms);
    }
    Run run{running.get(), clock::now() - start, testing::internal::GetCapturedStderr()};
    return run;
  }

  static bool running(pid_t pid) {
    return world::read([&](const world::World& w) {
      const auto* p = world::find_process(w, pid);
      return p && !p->terminated;
    });
  }
  static void set(pid_t pid, world::OnQuit on_quit, bool ignores_sigterm = false) {
    world::change([&](world::World& w) {
      auto* p = world::find_process(w, pid);
      p->on_quit = on_quit;
      p->ignores_sigterm = ignores_sigterm;
    });
  }
  // Where the accessibility journal stands now.
  static std::uint64_t mark() {
    const auto all = sax::journal();
    return all.empty() ? 0 : all.back().seq + 1;
  }
  static std::vector<std::string> pressed(pid_t pid, std::uint64_t since) {
    std::vector<std::string> out;
    for (const auto& e : sax::journal(since))
      if (e.pid == pid) out.push_back(e.name);
    return out;
  }
  static std::string no_quit_item(pid_t pid) {
    return "Process " + std::to_string(pid) + " lists no Quit menu item; sending SIGTERM after the grace period\n";
  }
};

TEST_F(Quit, TheQuitItemEndsTheApplicationWithoutASignal) {
  const auto item = sax::find(EDITOR, "AXMenuItem", "Quit Editor");
  const auto since = mark();
  const auto run = quit(EDITOR);
  ASSERT_TRUE(run.result) << run.result.error().context;
  EXPECT_EQ(*run.result, (json{{"exited", true}}));
  EXPECT_LT(run.waited, 1s);
  EXPECT_EQ(run.said, "");
  EXPECT_FALSE(running(EDITOR));
  EXPECT_EQ(faults::hits("signal"), 0);
  // "Log Out" (Shift-Command-Q) comes first in the bar and is left alone.
  EXPECT_EQ(pressed(EDITOR, since), std::vector<std::string>{"AXPress"});
  EXPECT_EQ(sax::journal().back().token, item);
}

// What the application does with its Quit item and with SIGTERM decides the answer and the time.
TEST_F(Quit, GracePeriodThenSigterm) {
  struct Case {
    const char* name;
    pid_t pid;
    world::OnQuit on_quit;
    bool ignores_sigterm;
    bool exited;
    clock::Duration waited;  // at least
    std::string said;
  };
  const Case cases[] = {
      {"a save sheet", EDITOR, world::OnQuit::Sheet, false, true, 2s, ""},
      {"a save sheet, SIGTERM ignored", EDITOR, world::OnQuit::Sheet, true, false, 5s, ""},
      {"Quit ignored", EDITOR, world::OnQuit::Ignore, false, true, 2s, ""},
      {"no menu bar", AGENT, world::OnQuit::Exit, false, true, 2s, no_quit_item(AGENT)},
      {"no menu bar, SIGTERM ignored", AGENT, world::OnQuit::Exit, true, false, 5s, no_quit_item(AGENT)},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    set(c.pid, c.on_quit, c.ignores_sigterm);
    const auto run = quit(c.pid);
    ASSERT_TRUE(run.result) << run.result.error().context;
    EXPECT_EQ(*run.result, (json{{"exited", c.exited}}));
    EXPECT_GE(run.waited, c.waited);
    EXPECT_LT(run.waited, c.waited + 200ms);
    EXPECT_EQ(run.said, c.said);
    EXPECT_EQ(running(c.pid), !c.exited);
    EXPECT_EQ(faults::hits("signal"), 1);
    faults::reset();
    close_scene();
    open_scene(SCENE, "quit");
  }
}

TEST_F(Quit, ASaveSheetComesUpOnTheWindowItBelongsTo) {
  set(EDITOR, world::OnQuit::Sheet, true);
  ASSERT_TRUE(quit(EDITOR).result);
  const auto w = world::snapshot();
  // Directly in front of the editor's window, behind the front application's.
  ASSERT_EQ(w.windows.size(), 3u);
  EXPECT_EQ(w.windows[0].number, 3001u);
  EXPECT_EQ(w.windows[1].owner, EDITOR);
  EXPECT_EQ(w.windows[2].number, 3002u);
  EXPECT_EQ(w.front, PROBE);
  const auto sheet = sax::window_element(w.windows[1].number);
  ASSERT_TRUE(sheet);
  EXPECT_EQ(sax::find(EDITOR, "AXSheet"), sheet);
  EXPECT_TRUE(sax::find(EDITOR, "AXButton", "Save"));
}

TEST_F(Quit, AccessibilityFailuresFallBackToSigterm) {
  const auto bar_children = [] {
    const auto bar = sax::find(EDITOR, "AXMenuBar");
    sax::set_knob(EDITOR, *bar, "AXChildren", sax::Knob{.status = platform::ax::CANNOT_COMPLETE});
  };
  const auto press_refused = [] {
    const auto item = sax::find(EDITOR, "AXMenuItem", "Quit Editor");
    sax::set_knob(EDITOR, *item, "AXPress", sax::Knob{.status = platform::ax::CANNOT_COMPLETE});
  };
  const auto no_application = [] { sax::set_app_knobs(EDITOR, sax::AppKnobs{.no_application_element = true}); };
  const auto untrusted = [] { world::change([](world::World& w) { w.permissions.accessibility = false; }); };
  const std::pair<std::function<void()>, std::string> cases[] = {
      {bar_children, "Pressing Quit in process 10000001 failed: "},
      {press_refused, "Pressing Quit in process 10000001 failed: "},
      {no_application, "Pressing Quit in process 10000001 failed: AccessibilityFailed: AX application creation returned null\n"},
      {untrusted, "Pressing Quit in process 10000001 failed: "},
  };
  for (const auto& [arm, said] : cases) {
    SCOPED_TRACE(said);
    arm();
    const auto run = quit(EDITOR);
    ASSERT_TRUE(run.result) << run.result.error().context;
    EXPECT_EQ(*run.result, (json{{"exited", true}}));
    EXPECT_EQ(run.said.rfind(said, 0), 0u) << run.said;
    EXPECT_EQ(std::count(run.said.begin(), run.said.end(), '\n'), 1);
    EXPECT_GE(run.waited, 2s);
    EXPECT_EQ(faults::hits("signal"), 1);
    sax::set_message_hook({});
    faults::reset();
    close_scene();
    open_scene(SCENE, "quit");
  }
}

TEST_F(Quit, OnlyRunningProcessesOfTheSimulatedMacAreReached) {
  // Never started, ended, and this machine's own processes (this one, its parent, init).
  world::change([](world::World& w) { world::terminate(w, AGENT); });
  const auto since = mark();
  for (const pid_t pid : {pid_t{world::SIM_PID_BASE + 999}, AGENT, ::getpid(), ::getppid(), pid_t{1}}) {
    const auto result = macos::quit::quit(pid);
    ASSERT_FALSE(result) << pid;
    EXPECT_EQ(result.error().code, error::Code::StaleTarget);
    EXPECT_EQ(result.error().context, "Process " + std::to_string(pid) + " is not running");
  }
  EXPECT_EQ(faults::hits("signal"), 0);
  EXPECT_TRUE(sax::journal(since).empty());
}

TEST_F(Quit, KillErrors) {
  set(EDITOR, world::OnQuit::Ignore);
  {
    faults::Scoped refused("signal", faults::Fault::fail(EPERM));
    const auto run = quit(EDITOR);
    ASSERT_FALSE(run.result);
    EXPECT_EQ(run.result.error().code, error::Code::Internal);
    EXPECT_EQ(run.result.error().context, "SIGTERM to process 10000001 failed: Operation not permitted");
    EXPECT_EQ(run.result.error().os_status, EPERM);
    EXPECT_TRUE(running(EDITOR));
  }
  {
    // Gone by the time of the signal: not an error; the process is waited for as before.
    faults::Scoped vanished("signal", faults::Fault::fail(ESRCH));
    const auto run = quit(EDITOR);
    ASSERT_TRUE(run.result) << run.result.error().context;
    EXPECT_EQ(*run.result, (json{{"exited", false}}));
    EXPECT_GE(run.waited, 5s);
  }
}

TEST_F(Quit, APidTakenOverByANewProcessIsNeverSignalled) {
  const auto reuse = [] {
    world::change([](world::World& w) { world::find_process(w, EDITOR)->started_ms += 5000; });
  };
  // While the server waits out the grace period.
  set(EDITOR, world::OnQuit::Ignore);
  const auto run = quit(EDITOR, reuse);
  ASSERT_TRUE(run.result) << run.result.error().context;
  EXPECT_EQ(*run.result, (json{{"exited", true}}));
  EXPECT_LT(run.waited, 2s);
  EXPECT_EQ(faults::hits("signal"), 0);
  EXPECT_TRUE(running(EDITOR));

  // Between the last look and the signal.
  const auto started = macos::windows::process_started_at_ms(EDITOR).value();
  reuse();
  EXPECT_EQ(macos::quit::signal_if_same(EDITOR, started), false);
  EXPECT_EQ(faults::hits("signal"), 0);
  EXPECT_TRUE(running(EDITOR));
  EXPECT_EQ(macos::quit::signal_if_same(EDITOR, started + 5000), true);
  EXPECT_EQ(faults::hits("signal"), 1);
}

// Which menu items count as Quit: "q" or "Q" with the modifiers value 0, nothing else.
TEST_F(Quit, TheQuitItemIsCommandQAlone) {
  const auto menu = sax::find(PROBE, "AXMenu");
  ASSERT_TRUE(menu);
  struct Case {
    json attributes;
    bool quit;
  };
  const Case cases[] = {
      {{{"AXMenuItemCmdChar", "Q"}, {"AXMenuItemCmdModifiers", 0}}, true},
      {{{"AXMenuItemCmdChar", "q"}, {"AXMenuItemCmdModifiers", 0}}, true},
      {{{"AXMenuItemCmdChar", "q"}, {"AXMenuItemCmdModifiers", 1}}, false},  // Shift
      {{{"AXMenuItemCmdChar", "Q"}}, false},
      {{{"AXMenuItemCmdChar", "Q"}, {"AXMenuItemCmdModifiers", "0"}}, false},
      {{{"AXMenuItemCmdChar", "QQ"}, {"AXMenuItemCmdModifiers", 0}}, false},
      {{{"AXMenuItemCmdChar", "W"}, {"AXMenuItemCmdModifiers", 0}}, false},
      {{{"AXMenuItemCmdModifiers", 0}}, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.attributes.dump());
    auto item = sax::add_element(PROBE, *menu, {{"role", "AXMenuItem"}, {"title", "Item"}, {"attributes", c.attributes}});
    ASSERT_TRUE(item) << item.error();
    auto app = macos::ax::Live::application(PROBE);
    ASSERT_TRUE(app);
    auto found = macos::quit::find_quit_item(*app);
    ASSERT_TRUE(found) << found.error().context;
    EXPECT_EQ(found->has_value(), c.quit);
    sax::destroy(PROBE, *item);
  }

  // Only the first 256 items of a menu are looked at.
  std::vector<sax::Token> items;
  for (int i = 0; i < 256; ++i) items.push_back(sax::add_element(PROBE, *menu, {{"role", "AXMenuItem"}, {"title", "Item"}}).value());
  ASSERT_TRUE(sax::add_element(PROBE, *menu, {{"role", "AXMenuItem"}, {"title", "Quit Probe"},
                                              {"attributes", {{"AXMenuItemCmdChar", "Q"}, {"AXMenuItemCmdModifiers", 0}}}}));
  auto app = macos::ax::Live::application(PROBE);
  ASSERT_TRUE(app);
  EXPECT_FALSE(macos::quit::find_quit_item(*app).value());
  sax::destroy(PROBE, items.front());
  EXPECT_TRUE(macos::quit::find_quit_item(*app).value());
}

}  // namespace
