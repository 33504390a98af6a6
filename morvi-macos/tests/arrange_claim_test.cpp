// Window claims on the default desktop: claims run on another thread while this (the main)
// thread serves the main queue and moves the manual clock whenever the claim waits on it.
#include <gtest/gtest.h>

#include <chrono>
#include <functional>
#include <future>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "macos/input/records.h"
#include "macos/input/tap.h"
#include "macos/presence/arrange.h"
#include "macos/presence/arrange_claim.h"
#include "platform/ax.h"
#include "platform/events.h"
#include "platform/run_loop.h"
#include "platform/scene.h"
#include "platform/world.h"
#include "support/input_records.h"
#include "support/sim_scene.h"

namespace {

using namespace std::chrono_literals;
namespace arrange = macos::arrange;
namespace input = macos::input;
namespace world = platform::world;

constexpr platform::WindowNumber TEXTEDIT = 1002;
constexpr platform::WindowNumber FINDER = 1005;
constexpr platform::WindowNumber TERMINAL = 1006;

platform::Rect bounds_of(platform::WindowNumber n) {
  return world::read([&](const world::World& w) { return world::find_window(w, n)->bounds; });
}

void set_bounds(platform::WindowNumber n, platform::Rect r) {
  world::change([&](world::World& w) { world::set_bounds(w, n, r); });
}

void set_frame_writes(platform::WindowNumber n, world::FrameWrites writes) {
  ASSERT_TRUE(world::change([&](world::World& w) { return world::set_frame_writes(w, n, writes); }));
}

pid_t owner_of(platform::WindowNumber n) {
  return world::read([&](const world::World& w) { return world::find_window(w, n)->owner; });
}

model::Surface surface_of(platform::WindowNumber n) {
  return world::read([&](const world::World& w) {
    const auto* win = world::find_window(w, n);
    const auto* p = world::find_process(w, win->owner);
    return model::Surface::window(model::Target{win->owner, p->started_ms, win->number,
                                                {win->bounds.x, win->bounds.y, win->bounds.width, win->bounds.height}});
  });
}

model::Target target_of(platform::WindowNumber n) { return *surface_of(n).target(); }

void forget_claims() {
  std::lock_guard lock(arrange::claims().mutex);
  arrange::claims().list.clear();
}

class Claims : public testing_support::SimScene {
 protected:
  void SetUp() override {
    open_scene(std::string(platform::scene::default_text()).c_str(), "default");
    testing_support::clear_input_records();
    forget_claims();
  }
  void TearDown() override {
    forget_claims();
    testing_support::clear_input_records();
    close_scene();
  }

  // Runs the claim on another thread; `on_wait` runs (here, on the main thread) each time the
  // claim waits on the clock, before the clock moves on.
  bool claim(std::optional<std::string> session, const model::Surface& surface,
             std::optional<std::uint64_t> generation = std::nullopt) {
    const auto gen = generation.value_or(input::STOPS.load());
    auto done = std::async(std::launch::async, [&] { return arrange::claim(session, surface, gen); });
    const auto bound = std::chrono::steady_clock::now() + 20s;
    while (done.wait_for(200us) != std::future_status::ready) {
      if (std::chrono::steady_clock::now() > bound) {
        ADD_FAILURE() << "the claim did not end";
        input::STOPS.fetch_add(1);
        break;
      }
      testing_support::run_main_once();
      if (clock_->waiters() > 0) {
        if (on_wait) on_wait();
        clock_->advance(10ms);
      }
    }
    return done.get();
  }

  // A claim of the window by the session, with standard error kept.
  bool claim_logged(const std::string& session, platform::WindowNumber window) {
    testing::internal::CaptureStderr();
    const bool moved = claim(session, surface_of(window));
    log += testing::internal::GetCapturedStderr();
    return moved;
  }

  std::function<void()> on_wait;
  std::string log;
};

TEST_F(Claims, FourAgentsMoveApartThenTile) {
  EXPECT_FALSE(claim_logged("A", TEXTEDIT));  // alone: nothing to keep apart

  // Terminal covers 81% of itself with TextEdit: it goes right of TextEdit, 8 points clear.
  EXPECT_TRUE(claim_logged("B", TERMINAL));
  EXPECT_EQ(bounds_of(TERMINAL), (platform::Rect{808, 300, 570, 370}));
  EXPECT_NE(log.find("debug: arrange[B]: window 1006 overlapped 81% of another agent's window; moved from [220, 300] to "
                     "[808, 300]: ok; landed [808, 300, 570, 370]\n"),
            std::string::npos)
      << log;

  // A second session on the same window moves nothing.
  log.clear();
  EXPECT_FALSE(claim_logged("C", TEXTEDIT));
  EXPECT_EQ(bounds_of(TEXTEDIT), (platform::Rect{160, 120, 640, 480}));
  EXPECT_EQ(bounds_of(TERMINAL), (platform::Rect{808, 300, 570, 370}));
  EXPECT_EQ(log, "");

  // Finder's window fits nowhere clear: the three windows share the visible frame.
  const auto before = target_of(TEXTEDIT);
  EXPECT_TRUE(claim_logged("D", FINDER));
  EXPECT_EQ(bounds_of(TEXTEDIT), (platform::Rect{0, 24, 474, 806}));
  EXPECT_EQ(bounds_of(FINDER), (platform::Rect{482, 24, 474, 806}));
  EXPECT_EQ(bounds_of(TERMINAL), (platform::Rect{964, 24, 474, 806}));
  EXPECT_NE(log.find("debug: arrange[D]: window 1005 overlapped 65% of another agent's window; tiled 3 windows 474 wide in "
                     "[0, 24, 1440, 806]; landed [1002 [0, 24, 474, 806], 1005 [482, 24, 474, 806], 1006 [964, 24, 474, "
                     "806]]\n"),
            std::string::npos)
      << log;
  EXPECT_EQ(log.find("stopped after"), std::string::npos);
  // The target check accepts the size tiling gave TextEdit, and only that one.
  EXPECT_TRUE(arrange::resized_here(before, target_of(TEXTEDIT)));
  set_bounds(TEXTEDIT, {0, 24, 500, 806});
  EXPECT_FALSE(arrange::resized_here(before, target_of(TEXTEDIT)));
  EXPECT_EQ(arrange::PLACING.load(), 0u);
}

TEST_F(Claims, OverlapMustExceedEightPercent) {
  struct Case {
    double terminal_x;
    bool moves;
  };
  // TextEdit at [100, 100, 500, 500]; Terminal the same size, overlapping 40 or 41 points.
  for (const auto& c : {Case{560, false}, Case{559, true}}) {
    SCOPED_TRACE(c.terminal_x);
    world::reset();
    forget_claims();
    set_bounds(TEXTEDIT, {100, 100, 500, 500});
    set_bounds(TERMINAL, {c.terminal_x, 100, 500, 500});
    ASSERT_FALSE(claim("A", surface_of(TEXTEDIT)));
    EXPECT_EQ(claim("B", surface_of(TERMINAL)), c.moves);
    EXPECT_EQ(bounds_of(TERMINAL).x, c.moves ? 608 : c.terminal_x);
  }
}

TEST_F(Claims, NothingMovesWhenTheClaimCannotOrMayNot) {
  struct Case {
    const char* name;
    std::function<void()> before;
    std::optional<std::string> session;
    model::Surface surface;
    bool stale_generation;
    std::vector<std::string> claimed;  // the sessions holding a claim afterwards
  };
  const auto terminal = surface_of(TERMINAL);
  const auto press_on_terminal = [] {
    input::observe_session_event(input::SessionEvent{.type = platform::events::type::LEFT_MOUSE_DOWN, .window_under = TERMINAL});
  };
  const auto b_holds_terminal = [&] {
    std::lock_guard lock(arrange::claims().mutex);
    arrange::claims().list.push_back({"B", input::STOPS.load(), terminal.target()->pid, TERMINAL});
  };
  const std::vector<Case> cases = {
      {"no session", {}, std::nullopt, terminal, false, {"A"}},
      {"a stop came in", {}, "B", terminal, true, {"A"}},
      {"the person pressed in it a second ago", [&] { press_on_terminal(); clock_->advance(1000ms); }, "B", terminal, false,
       {"A", "B"}},
      {"the screen clears the session's claim", b_holds_terminal, "B", model::Surface::screen(), false, {"A"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    world::reset();
    forget_claims();
    testing_support::clear_input_records();
    ASSERT_FALSE(claim("A", surface_of(TEXTEDIT)));
    if (c.before) c.before();
    const auto gen = input::STOPS.load() - (c.stale_generation ? 1 : 0);
    EXPECT_FALSE(claim(c.session, c.surface, gen));
    EXPECT_EQ(bounds_of(TERMINAL), (platform::Rect{220, 300, 570, 370}));
    std::vector<std::string> claimed;
    {
      std::lock_guard lock(arrange::claims().mutex);
      for (const auto& held : arrange::claims().list) claimed.push_back(held.session);
    }
    EXPECT_EQ(claimed, c.claimed);
  }
}

TEST_F(Claims, ATouchOrAStopDuringTilingEndsItBeforeTheNextWrite) {
  struct Case {
    const char* name;
    std::function<void()> interrupt;
    const char* line;
  };
  const std::vector<Case> cases = {
      {"stop", [] { input::STOPS.fetch_add(1); },
       "debug: arrange[D]: stop was acknowledged, so tiling around window 1005 stopped after 1 of 3 windows\n"},
      {"touch",
       [] {
         input::observe_session_event(input::SessionEvent{.type = platform::events::type::LEFT_MOUSE_DOWN, .window_under = TEXTEDIT});
       },
       "debug: arrange[D]: the person used a tiled window, so tiling around window 1005 stopped after 1 of 3 windows\n"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    world::reset();
    forget_claims();
    testing_support::clear_input_records();
    log.clear();
    set_bounds(TERMINAL, {808, 300, 570, 370});
    ASSERT_FALSE(claim("A", surface_of(TEXTEDIT)));
    ASSERT_FALSE(claim("B", surface_of(TERMINAL)));
    // Finder, second in line, answers slowly: the interruption comes while its window is looked up.
    ASSERT_TRUE(platform::sim::ax::set_behaviour(owner_of(FINDER), {platform::sim::ax::Behaviour::Kind::Slow, 10ms}));
    bool interrupted = false;
    on_wait = [&] {
      if (!interrupted) c.interrupt();
      interrupted = true;
    };
    EXPECT_TRUE(claim_logged("D", FINDER));
    on_wait = nullptr;
    EXPECT_NE(log.find(c.line), std::string::npos) << log;
    EXPECT_EQ(bounds_of(TEXTEDIT), (platform::Rect{0, 24, 474, 806}));
    EXPECT_EQ(bounds_of(FINDER), (platform::Rect{300, 200, 800, 450}));
    EXPECT_EQ(bounds_of(TERMINAL), (platform::Rect{808, 300, 570, 370}));
  }
}

TEST_F(Claims, TilingFollowsEachWindowsFrameWrites) {
  // TextEdit stays at least 500 wide; Finder cannot be resized, so it only moves.
  set_frame_writes(TEXTEDIT, {.min_width = 500, .min_height = 400});
  set_frame_writes(FINDER, {.resizable = false});
  set_bounds(TERMINAL, {808, 300, 570, 370});
  const auto finder = target_of(FINDER);
  ASSERT_FALSE(claim("A", surface_of(TEXTEDIT)));
  ASSERT_FALSE(claim("B", surface_of(TERMINAL)));
  EXPECT_TRUE(claim_logged("D", FINDER));
  EXPECT_EQ(bounds_of(TEXTEDIT), (platform::Rect{0, 24, 500, 806}));
  EXPECT_EQ(bounds_of(FINDER), (platform::Rect{482, 24, 800, 450}));
  EXPECT_EQ(bounds_of(TERMINAL), (platform::Rect{964, 24, 474, 806}));
  EXPECT_NE(log.find("debug: arrange[D]: tiling window 1005 failed: AXSize failed with AX error"), std::string::npos) << log;
  EXPECT_NE(log.find("landed [1002 [0, 24, 500, 806], 1005 [482, 24, 800, 450], 1006 [964, 24, 474, 806]]\n"),
            std::string::npos)
      << log;
  // Finder kept its size, so nothing of it is remembered as resized here.
  EXPECT_FALSE(arrange::resized_here(finder, target_of(FINDER)));
}

TEST_F(Claims, AMoveReportsASlowOrFailingWrite) {
  ASSERT_FALSE(claim("A", surface_of(TEXTEDIT)));

  // A window that takes 10 s to move has not moved when the settling gives up on it.
  set_frame_writes(TERMINAL, {.delay = 10s});
  EXPECT_TRUE(claim_logged("B", TERMINAL));
  EXPECT_NE(log.find("moved from [220, 300] to [808, 300]: ok; landed [220, 300, 570, 370]\n"), std::string::npos) << log;
  clock_->advance(10s);
  const auto bound = std::chrono::steady_clock::now() + 10s;
  while (bounds_of(TERMINAL).x != 808 && std::chrono::steady_clock::now() < bound) std::this_thread::sleep_for(1ms);
  EXPECT_EQ(bounds_of(TERMINAL), (platform::Rect{808, 300, 570, 370}));

  // A refused write is reported with its code; nothing landed.
  set_bounds(TERMINAL, {220, 300, 570, 370});
  set_frame_writes(TERMINAL, {.error = platform::ax::CANNOT_COMPLETE});
  log.clear();
  EXPECT_TRUE(claim_logged("B\n\x1b[2Jdebug: arrange[X]", TERMINAL));
  EXPECT_EQ(log,
            "debug: arrange[B\\n\\x1b[2Jdebug: arrange[X]]: window 1006 overlapped 81% of another agent's window; moved from "
            "[220, 300] to [808, 300]: AccessibilityFailed: AXPosition failed with AX error -25204; landed none\n");
  EXPECT_EQ(bounds_of(TERMINAL), (platform::Rect{220, 300, 570, 370}));
}

TEST_F(Claims, TilesThatDoNotFitAreNotAttempted) {
  // An 808-point display fits two 400-point tiles side by side, not three.
  world::change([](world::World& w) { w.displays[0].bounds.width = 808; });
  set_bounds(TEXTEDIT, {100, 100, 500, 500});
  set_bounds(TERMINAL, {150, 150, 500, 500});
  set_bounds(FINDER, {200, 200, 500, 500});
  ASSERT_FALSE(claim("A", surface_of(TEXTEDIT)));
  EXPECT_TRUE(claim_logged("B", TERMINAL));
  EXPECT_EQ(bounds_of(TEXTEDIT), (platform::Rect{0, 24, 400, 806}));
  EXPECT_EQ(bounds_of(TERMINAL), (platform::Rect{408, 24, 400, 806}));
  log.clear();
  EXPECT_FALSE(claim_logged("C", FINDER));
  EXPECT_EQ(log, "debug: arrange[C]: window 1005 overlaps another agent's window and 3 windows do not fit side by side on "
                 "this display\n");
  EXPECT_EQ(bounds_of(FINDER), (platform::Rect{200, 200, 500, 500}));
}

TEST_F(Claims, VisibleFrameAnswersOffTheMainThreadOnly) {
  EXPECT_EQ(arrange::visible_frame({0, 0, 1440, 900}), std::nullopt);  // here, on the main thread
  const auto ask = [&](model::Bounds display) {
    auto done = std::async(std::launch::async, [display] { return arrange::visible_frame(display); });
    EXPECT_TRUE(testing_support::serve_main_until(done));
    return done.get();
  };
  EXPECT_EQ(ask({0, 0, 1440, 900}), (model::Bounds{0, 24, 1440, 806}));
  EXPECT_EQ(ask({0.5, -0.5, 1440, 900.5}), (model::Bounds{0, 24, 1440, 806}));  // within a point
  EXPECT_EQ(ask({0, 0, 1280, 900}), std::nullopt);
}

TEST(ClearSpot, NearestFreeOriginWithinTheFrame) {
  const model::Bounds frame{0, 24, 1440, 806};
  const std::vector<arrange::Placed> textedit{{{160, 120, 640, 480}, 1, 1002}};
  struct Case {
    const char* name;
    model::Bounds window;
    std::vector<arrange::Placed> obstacles;
    std::optional<arrange::Origin> spot;
  };
  const std::vector<Case> cases = {
      {"right of the obstacle", {220, 300, 570, 370}, textedit, arrange::Origin{808, 300}},
      {"already clear stays", {900, 300, 400, 300}, textedit, arrange::Origin{900, 300}},
      {"a point of overlap is no overlap", {799, 300, 400, 300}, textedit, arrange::Origin{799, 300}},
      {"wider than the frame", {0, 24, 1441, 300}, {}, std::nullopt},
      {"taller than the frame", {0, 24, 300, 807}, {}, std::nullopt},
      {"no room anywhere", {300, 200, 800, 450}, textedit, std::nullopt},
      {"pulled inside the frame", {-100, 0, 400, 300}, {}, arrange::Origin{0, 24}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(arrange::clear_spot(c.window, c.obstacles, frame), c.spot);
  }
}

}  // namespace
