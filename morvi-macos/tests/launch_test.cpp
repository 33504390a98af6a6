// Launching on the simulated desktop: the open each query asks the workspace for, and how the
// finish of a launch meets the completion handler, the process and its first window, with long
// waits on the manual clock.
#include "macos/apps/launch.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <functional>
#include <future>
#include <thread>

#include "platform/clock.h"
#include "platform/workspace.h"
#include "platform/world.h"

namespace {

using namespace std::chrono_literals;
namespace ws = platform::workspace;
using macos::launch::LaunchParams;

constexpr std::uint32_t AEVT = ws::four_char_code("aevt");
constexpr std::uint32_t OAPP = ws::four_char_code("oapp");
constexpr std::uint32_t RAPP = ws::four_char_code("rapp");

// Changes how an installed application launches.
void set_launching(std::string_view name, const std::function<void(platform::world::Launching&)>& change) {
  platform::world::change([&](platform::world::World& w) {
    for (auto& i : w.installed)
      if (i.name == name) change(i.launching);
  });
}

class Launch : public ::testing::Test {
 protected:
  void SetUp() override {
    platform::world::reset();
    ws::forget_opens();
    clock_ = platform::clock::install_manual(platform::clock::Instant{} + 1h);
  }
  void TearDown() override {
    platform::world::reset();  // first, so that opens still under way drop themselves
    platform::clock::uninstall_manual();
  }

  // `finish` on a thread of its own while the manual clock moves in 50 ms steps; also tells how
  // long it took on that clock.
  struct Finished {
    Result<macos::launch::Launched> result;
    platform::clock::Duration took;
  };
  Finished finish(const macos::launch::BegunPtr& begun) {
    const auto started = platform::clock::now();
    auto done = std::async(std::launch::async, [&] { return macos::launch::finish(begun); });
    while (done.wait_for(0ms) != std::future_status::ready) {
      if (clock_->waiters() > 0) clock_->advance(50ms);
      std::this_thread::yield();
    }
    return {done.get(), platform::clock::now() - started};
  }
  Finished launch(const std::string& query, bool wait_for_window = false) {
    auto begun = macos::launch::begin(LaunchParams{query, wait_for_window});
    EXPECT_TRUE(begun) << error::to_string(begun.error());
    if (!begun) return {std::unexpected(begun.error()), {}};
    return finish(*begun);
  }

  std::shared_ptr<platform::clock::Manual> clock_;
};

TEST_F(Launch, EachQueryOpensWithoutActivatingAndWithTheEventItsBundleCalls) {
  struct Case {
    std::string query;
    std::string path;
    std::optional<std::uint32_t> event;  // none: no Apple event
    std::optional<std::string> identifier;
  };
  const Case cases[] = {
      {"com.apple.calculator", "/System/Applications/Calculator.app", OAPP, "com.apple.calculator"},
      {"Calculator", "/System/Applications/Calculator.app", OAPP, "com.apple.calculator"},  // by name
      {"com.apple.TextEdit", "/System/Applications/TextEdit.app", RAPP, "com.apple.TextEdit"},  // running
      {"/Applications/Utilities/Legacy Tool.app", "/Applications/Utilities/Legacy Tool.app", std::nullopt, std::nullopt},
  };
  for (const auto& c : cases) {
    ws::forget_opens();
    auto begun = macos::launch::begin(LaunchParams{c.query, false});
    ASSERT_TRUE(begun) << c.query << ": " << error::to_string(begun.error());
    EXPECT_EQ((*begun)->path, c.path);
    EXPECT_EQ((*begun)->bundle_identifier, c.identifier);
    EXPECT_EQ((*begun)->was_running, c.event == RAPP);
    auto opens = ws::opens();
    ASSERT_EQ(opens.size(), 1u) << c.query;
    EXPECT_EQ(opens[0].path, c.path);
    EXPECT_FALSE(opens[0].configuration.activates);
    EXPECT_FALSE(opens[0].configuration.adds_to_recent_items);
    if (!c.event) {
      EXPECT_FALSE(opens[0].configuration.apple_event) << c.query;
      continue;
    }
    ASSERT_TRUE(opens[0].configuration.apple_event) << c.query;
    const auto& event = *opens[0].configuration.apple_event;
    EXPECT_EQ(event, (ws::AppleEvent{AEVT, *c.event, *c.identifier, -1, 0})) << c.query;
  }
}

TEST_F(Launch, QueriesThatNameNothing) {
  auto nothing = macos::launch::begin(LaunchParams{"com.example.nothing", false});
  ASSERT_FALSE(nothing);
  EXPECT_EQ(nothing.error().code, error::Code::BadParams);
  EXPECT_EQ(nothing.error().context, "No installed application matches com.example.nothing");
  EXPECT_EQ(macos::launch::bundle("com.example.nothing").error().context,
            "No installed application matches com.example.nothing");
  EXPECT_TRUE(ws::opens().empty());

  // A path is opened as given; the workspace's handler then tells it cannot be found.
  auto nowhere = launch("/Applications/Nowhere.app");
  ASSERT_FALSE(nowhere.result);
  EXPECT_EQ(nowhere.result.error().code, error::Code::InjectionFailed);
  EXPECT_EQ(nowhere.result.error().context,
            "LaunchServices could not open the application: The application “Nowhere.app” can’t be opened because it "
            "can’t be found.");
}

TEST_F(Launch, ANewProcessAnswersAsSoonAsItRunsAndWaitsForItsWindowWhenAsked) {
  const pid_t front = ws::frontmost_application()->pid;
  auto calc = launch("com.apple.calculator", true);
  ASSERT_TRUE(calc.result) << error::to_string(calc.result.error());
  EXPECT_TRUE(calc.result->launched);
  EXPECT_EQ(calc.result->name, "Calculator");
  EXPECT_EQ(calc.result->bundle_identifier, "com.apple.calculator");
  const auto w = platform::world::snapshot();
  EXPECT_TRUE(std::any_of(w.windows.begin(), w.windows.end(), [&](auto& x) { return x.owner == calc.result->pid; }));
  EXPECT_EQ(w.front, front);

  auto record = macos::launch::app_after_launch(calc.result->pid);
  ASSERT_TRUE(record && *record);
  ASSERT_EQ((*record)->windows.size(), 1u);
  EXPECT_EQ((*record)->windows[0].title, "Calculator");
  EXPECT_EQ((*record)->bundle_path, "/System/Applications/Calculator.app");
  EXPECT_FALSE((*record)->active);

  // Asked again (by name), it is reopened: same pid, no new process, and only the handler's
  // answer counts, however late.
  set_launching("Calculator", [](auto& l) { l.handler_ms = 30'000; });
  auto again = launch("Calculator");
  ASSERT_TRUE(again.result) << error::to_string(again.result.error());
  EXPECT_FALSE(again.result->launched);
  EXPECT_EQ(again.result->pid, calc.result->pid);
  EXPECT_GE(again.took, 30s);
}

TEST_F(Launch, AnApplicationWithoutAWindowAnswersAfterTheWindowWait) {
  auto helper = launch("com.example.menuhelper", true);
  ASSERT_TRUE(helper.result) << error::to_string(helper.result.error());
  EXPECT_TRUE(helper.result->launched);
  EXPECT_GE(helper.took, 8s);
  // An accessory with no window is not in the application list.
  auto record = macos::launch::app_after_launch(helper.result->pid);
  ASSERT_TRUE(record);
  EXPECT_FALSE(*record);
}

TEST_F(Launch, FailingLateAndSilentHandlers) {
  struct Case {
    const char* what;
    std::string query;
    std::function<void(platform::world::Launching&)> change;
    std::string app;
    std::optional<std::string> error;  // none: launched
  };
  const Case cases[] = {
      {"a failing handler", "Legacy Tool", [](auto& l) { l.handler_error = "The application is damaged."; },
       "Legacy Tool", "LaunchServices could not open the application: The application is damaged."},
      // A reopen waits for the handler only: a silent one ends in the 60 s limit...
      {"a silent handler on a reopen", "com.apple.TextEdit", [](auto& l) { l.handler_ms.reset(); }, "TextEdit",
       "The application did not finish launching within 60 s"},
      // ...and one that answers late still counts (well before the limit: the thread that answers
      // needs real time to run while the test moves the clock).
      {"a late handler on a reopen", "com.apple.Notes", [](auto& l) { l.handler_ms = 50'000; }, "Notes", std::nullopt},
      // A new process counts even when the handler never answers.
      {"a silent handler on a new process", "com.apple.Preview", [](auto& l) { l.handler_ms.reset(); }, "Preview",
       std::nullopt},
      // Neither handler nor process.
      {"a process that never starts", "com.apple.calculator",
       [](auto& l) {
         l.handler_ms.reset();
         l.start_ms = 3'600'000;
       },
       "Calculator", "The application did not finish launching within 60 s"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    platform::world::reset();
    set_launching(c.app, c.change);
    auto got = launch(c.query);
    if (!c.error) {
      ASSERT_TRUE(got.result) << error::to_string(got.result.error());
      EXPECT_EQ(got.result->name, c.app);
      continue;
    }
    ASSERT_FALSE(got.result);
    EXPECT_EQ(got.result.error().context, *c.error);
    EXPECT_EQ(got.result.error().code,
              c.error->starts_with("LaunchServices") ? error::Code::InjectionFailed : error::Code::Timeout);
    if (got.result.error().code == error::Code::Timeout) {
      EXPECT_GE(got.took, 60s);
    }
  }
}

TEST_F(Launch, MainThreadWorkRefusesOtherThreads) {
  Result<macos::launch::BegunPtr> begun = macos::launch::BegunPtr();
  Result<std::optional<model::App>> record = std::nullopt;
  std::thread([&] {
    begun = macos::launch::begin(LaunchParams{"com.apple.calculator", false});
    record = macos::launch::app_after_launch(1);
  }).join();
  for (const auto* e : {&begun.error(), &record.error()}) {
    EXPECT_EQ(e->code, error::Code::Internal);
    EXPECT_EQ(e->context, "AppKit access requires the process main thread");
  }
  EXPECT_TRUE(ws::opens().empty());
}

}  // namespace
