// Held presses and drags on a background window through input::run on the default desktop, after
// the person switched to Safari, whose window covers part of Notes': Notes is lent the front and
// the real pointer for the press, which goes into the global stream, and everything is given back.
// Every batch must leave the person's pointer, front application and key window as they were, with
// nothing held.
#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "actions/plan.h"
#include "macos/ax/app_windows.h"
#include "macos/ax/live.h"
#include "macos/input/lending.h"
#include "macos/input/records.h"
#include "macos/input/runner.h"
#include "macos/skylight.h"
#include "platform/ax.h"
#include "platform/ax_tree.h"
#include "platform/faults.h"
#include "platform/sim_control.h"
#include "platform/skylight.h"
#include "platform/world.h"
#include "support/window_batch.h"

namespace {

using namespace std::chrono_literals;
using nlohmann::json;
namespace input = macos::input;
namespace world = platform::world;
namespace faults = platform::faults;
using actions::Plan;
using error::Code;
using namespace testing_support;

constexpr std::uint32_t NOTES = 1004;
constexpr std::string_view NOTE =
    "Notes came to the front with window 1004 for the press, because macOS gives a held mouse button only to the "
    "window in front; Safari is put back in front when the press ends";
constexpr std::string_view NOT_PRESSED = "so the real pointer would press or drop there; nothing was pressed there";

// The pointer events since `since`: route, pid, type and global point.
std::vector<json> pointer_events(std::uint64_t since) {
  std::vector<json> out;
  const auto events = control({{"op", "events"}, {"since", since}})["events"];
  for (const auto& e : events) {
    if (!e.contains("point") || e.contains("key_code")) continue;
    out.push_back({e["route"], e["pid"], e["type"], e["point"]});
  }
  return out;
}

Plan move(double x, double y) { return Plan{Plan::Move{{x, y, std::nullopt}}}; }
Plan down() { return Plan{Plan::MouseDown{actions::Button::Left}}; }
Plan up() { return Plan{Plan::MouseUp{actions::Button::Left}}; }
Plan drag(double x0, double y0, double x1, double y1) {
  return Plan{Plan::Drag{{x0, y0, std::nullopt}, {x1, y1, std::nullopt}, {}, actions::Button::Left, 150}};
}
Plan wait(std::uint64_t ms) { return Plan{Plan::Wait{ms}}; }

pid_t owner_of(std::string_view bundle) {
  return world::read([&](const world::World& w) {
    for (const auto& p : w.processes)
      if (p.bundle_id == bundle) return p.pid;
    return pid_t{0};
  });
}

// A floating window of Terminal over the global rectangle.
void float_terminal_over(platform::Rect bounds) {
  const auto terminal = owner_of("com.apple.Terminal");
  world::change([&](world::World& w) {
    world::Window win;
    win.owner = terminal;
    win.bounds = bounds;
    win.layer = world::level::FLOATING;
    win.title = "Inspector";
    world::add_window(w, win);
  });
}

class Lend : public WindowBatches {
 protected:
  void SetUp() override {
    WindowBatches::SetUp();
    if (HasFatalFailure()) return;
    // The window-order thread lives as long as the process.
    static const bool ordering = macos::skylight::install_order_watch();
    ASSERT_TRUE(ordering);
    input::lend_seams() = input::default_lend_seams();
    as_person(json::array({{{"activate", "com.apple.Safari"}}}));
    clear_input_records();
    notes_ = window("Notes");
    before_ = person_things();
    ASSERT_EQ(before_[1]["bundle_id"], "com.apple.Safari");
  }
  void TearDown() override {
    faults::reset();
    WindowBatches::TearDown();
  }

  Result<input::Ran> run(std::vector<Plan> steps, const std::function<void()>& meanwhile = {}) {
    return WindowBatches::run(model::Surface::window(notes_), std::move(steps), meanwhile);
  }
  // A lent press that the person interrupts with `steps` once the button is down. The person's op
  // waits for the tap this thread serves, so it runs on a thread of its own.
  Result<input::Ran> run_interrupted_by(const json& steps) {
    std::optional<std::thread> person;
    auto ran = run({move(260, 40), down(), wait(5000)}, [&] {
      const bool held = world::read([](const world::World& w) { return !w.held.buttons.empty(); });
      if (held && !person) {
        person.emplace([&steps] {
          const auto answer =
              json::parse(platform::sim::control::answer(json({{"op", "person"}, {"do", steps}}).dump()));
          EXPECT_TRUE(answer.contains("ok")) << answer.dump();
        });
      }
    });
    // The batch may end before the person's op has seen the tap run, which this thread serves:
    // it goes on serving it while the op ends.
    if (person) {
      aside([&] {
        person->join();
        return true;
      });
    }
    return ran;
  }

  // The global point of a point in Notes' window.
  json at(double x, double y) const { return json::array({notes_.bounds.x + x, notes_.bounds.y + y}); }
  json hid(int type, double x, double y) const { return {"hid", notes_.pid, type, at(x, y)}; }

  std::string selected_in_notes() const {
    auto app = macos::ax::Live::application(notes_.pid);
    if (!app) return "no application";
    auto focused = app->element("AXFocusedUIElement");
    if (!focused || !*focused) return "no focused element";
    auto text = (*focused)->string("AXSelectedText");
    return text && *text ? **text : "";
  }

  model::Target notes_;
  json before_;
};

TEST_F(Lend, ExposureNamesWhatTheRealPointerWouldReachInstead) {
  const auto safari_front = world::read([](const world::World& w) {
    for (const auto& win : w.windows)
      if (win.title == "Start Page" || win.title == "Reading List") return win.number;
    return platform::WindowNumber{0};
  });
  ASSERT_NE(safari_front, 0u);
  input::Batch batch;
  batch.key_window.restored = true;
  batch.surface = model::Surface::window(notes_);
  batch.frame = notes_.bounds;
  batch.lent.emplace();
  batch.lent->pid = notes_.pid;
  batch.lent->window = NOTES;
  // Two points outside the window, recorded with what lay under them before the lend.
  batch.lent->points = {{{400, 140}, 9999}, {{400, 300}, std::nullopt}};
  struct Case {
    actions::Point point;
    std::optional<Code> code;  // none: exposed
    std::string message;
  };
  const std::vector<Case> cases = {
      {{-10, 140}, Code::BadTarget, fmt::format("[-510, 40] is off the display, {}", NOT_PRESSED)},
      {{400, 140}, Code::BadTarget,
       fmt::format("[-100, 40] is outside the window and now under a window of Safari instead of window 9999 once "
                   "Notes came to the front, {}",
                   NOT_PRESSED)},
      {{400, 300}, Code::BadTarget,
       fmt::format("[-100, 200] is outside the window and now under a window of Safari instead of no window once "
                   "Notes came to the front, {}",
                   NOT_PRESSED)},
      {{760, 140}, Code::UnsupportedInBackground,
       fmt::format("[260, 40] is covered by a window of Safari with the window in front, {}", NOT_PRESSED)},
      {{400, 141}, std::nullopt, "outside the window and not recorded"},
      {{1300, 140}, std::nullopt, "inside, where Notes is in front of Safari"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.message);
    auto shown = input::exposed(batch, {c.point}, Code::UnsupportedInBackground);
    if (!c.code) {
      EXPECT_TRUE(shown) << shown.error().context;
      continue;
    }
    ASSERT_FALSE(shown);
    EXPECT_EQ(shown.error().code, *c.code);
    EXPECT_EQ(shown.error().context, c.message);
  }
}

// The text area of Notes starts 250 points in and 28 down; its text begins "Groceries".
TEST_F(Lend, APressAndADragGoToNotesOnTheGlobalStreamAndTheFrontComesBack) {
  {
    SCOPED_TRACE("move, press, release");
    const auto since = next_event();
    auto ran = run({move(260, 40), down(), up()});
    ASSERT_TRUE(ran) << ran.error().context;
    EXPECT_EQ(ran->effects, std::vector<std::string>{std::string(NOTE)});
    EXPECT_EQ(pointer_events(since), (std::vector<json>{hid(5, 260, 40), hid(1, 260, 40), hid(2, 260, 40)}));
    EXPECT_EQ(person_things(), before_);
  }
  {
    SCOPED_TRACE("a drag over the text");
    const auto since = next_event();
    auto ran = run({drag(258, 40, 330, 40)});
    ASSERT_TRUE(ran) << ran.error().context;
    EXPECT_EQ(ran->effects, std::vector<std::string>{std::string(NOTE)});
    const auto events = pointer_events(since);
    // The pointer goes to the start, then the press, nine drags and the release.
    ASSERT_EQ(events.size(), 12u);
    EXPECT_EQ(events[0], hid(5, 258, 40));
    EXPECT_EQ(events[1], hid(1, 258, 40));
    for (std::size_t i = 2; i < 11; ++i) {
      EXPECT_EQ(events[i][0], "hid");
      EXPECT_EQ(events[i][1], notes_.pid);
      EXPECT_EQ(events[i][2], 6);
    }
    EXPECT_EQ(events[10][3], at(330, 40));
    EXPECT_EQ(events.back(), hid(2, 330, 40));
    EXPECT_EQ(selected_in_notes(), "roceries") << "the held button dragged in Notes' text";
    EXPECT_EQ(person_things(), before_);
  }
  {
    SCOPED_TRACE("a batch that ends with the button down");
    const auto since = next_event();
    auto ran = run({move(300, 60), down()});
    ASSERT_TRUE(ran) << ran.error().context;
    EXPECT_EQ(pointer_events(since), (std::vector<json>{hid(5, 300, 60), hid(1, 300, 60), hid(2, 300, 60)}));
    EXPECT_EQ(person_things(), before_);
  }
}

TEST_F(Lend, KeysPressedDuringTheLendComeUpWithItAndEarlierOnesStayHeld) {
  constexpr actions::Key SHIFT{56, 0x20000};
  constexpr actions::Key A{0, 0};
  const auto since = next_event();
  auto ran = run({Plan{Plan::KeyDown{{SHIFT}}}, move(260, 40), down(), Plan{Plan::KeyDown{{A}}}, up(), wait(10)});
  ASSERT_TRUE(ran) << ran.error().context;
  std::vector<json> keys;
  const auto events = control({{"op", "events"}, {"since", since}})["events"];
  for (const auto& e : events) {
    const bool lent_release = e.value("type", 0) == 2 && e["route"] == "hid";
    if (e.contains("key_code") || lent_release) keys.push_back({e["route"], e["type"], e.value("key_code", -1)});
  }
  // Shift goes to Notes in the background; "a" goes down and comes up on the global stream around
  // the lent press; Shift comes up only when the batch ends.
  EXPECT_EQ(keys, (std::vector<json>{{"pid", 12, 56}, {"hid", 10, 0}, {"hid", 2, -1}, {"hid", 11, 0}, {"pid", 12, 56}}));
  EXPECT_EQ(person_things(), before_);
}

TEST_F(Lend, PressesThatCannotBeLentSendNothingAndGiveEverythingBack) {
  const auto notes_pid = notes_.pid;
  // How late a late window is ordered in: surely after the helper has looked or given up waiting.
  // The test's clock ticks whenever anything waits on it, the late order itself included, so a
  // loaded machine can let hundreds of milliseconds of it pass before the helper gets there.
  constexpr int LATE_MS = 3'600'000;
  struct Case {
    std::string what;
    std::function<void()> arrange;
    Code code;
    std::string message;
    bool ordered_late = false;  // Notes's window comes in front after the refusal
  };
  const std::string covered_by_terminal =
      fmt::format("[260, 40] is covered by a window of Terminal with the window in front, {}", NOT_PRESSED);
  const std::string covered_by_safari =
      fmt::format("[260, 40] is covered by a window of Safari with the window in front, {}", NOT_PRESSED);
  const std::vector<Case> cases = {
      {"a floating window of another application stays over the press",
       [&] { float_terminal_over({700, 120, 200, 60}); }, Code::UnsupportedInBackground,
       covered_by_terminal + "; the window was not in front 250 ms after Notes was activated"},
      {"the activation is refused",
       [] {
         faults::set("activate", faults::Fault::fail(-1));
         faults::set(platform::skylight::SET_FRONT_PROCESS_WITH_OPTIONS, faults::Fault::fail(-600));
       },
       Code::NoWindow, "Notes did not come to the front with window 1004 for the press; nothing was pressed"},
      {"the window is ordered in too late",
       [&] { world::change([&](world::World& w) { world::find_process(w, notes_pid)->order_late_ms = LATE_MS; }); },
       Code::UnsupportedInBackground, covered_by_safari + "; the window was not in front 250 ms after Notes was activated",
       true},
      {"no window-order notification to wait for",
       [&] {
         world::change([&](world::World& w) { world::find_process(w, notes_pid)->order_late_ms = LATE_MS; });
         faults::set(platform::skylight::REQUEST_NOTIFICATIONS_FOR_WINDOWS, faults::Fault::fail(1000));
       },
       Code::UnsupportedInBackground,
       covered_by_safari +
           "; this macOS gives no window-order notification, so the helper cannot wait for Notes to bring the window in "
           "front",
       true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    c.arrange();
    const auto since = next_event();
    auto ran = run({move(260, 40), down(), up()});
    faults::reset();
    ASSERT_FALSE(ran);
    EXPECT_EQ(ran.error().code, c.code);
    EXPECT_EQ(ran.error().context, c.message);
    EXPECT_EQ(ran.error().index, 1u);
    EXPECT_TRUE(pointer_events(since).empty()) << "nothing was pressed";
    // A late window may still be ordered in after the refusal; the front is the person's again.
    clock_->advance(std::chrono::milliseconds(LATE_MS) + 1s);
    if (c.ordered_late) {
      // The late order lands on a thread of the desktop's own; it must be in before the person
      // brings Safari back below, or it would come in over Safari during the next case.
      const auto notes_in_front = [&] {
        return world::read([&](const world::World& w) {
          for (const auto& win : w.windows)
            if (win.layer == 0 && win.on_screen) return win.number == notes_.window_id;
          return false;
        });
      };
      const auto bound = std::chrono::steady_clock::now() + 10s;
      while (!notes_in_front() && std::chrono::steady_clock::now() < bound) std::this_thread::sleep_for(1ms);
      ASSERT_TRUE(notes_in_front()) << "the late window was never ordered in";
    }
    EXPECT_EQ(person_things(), before_);
    world::change([&](world::World& w) {
      world::find_process(w, notes_pid)->order_late_ms = 0;
      std::erase_if(w.windows, [](const world::Window& win) { return win.title == "Inspector"; });
    });
    as_person(json::array({{{"activate", "com.apple.Safari"}}}));
    clear_input_records();
  }
}

TEST_F(Lend, ALateWindowIsPressedOnceItsOrderInArrives) {
  world::change([&](world::World& w) { world::find_process(w, notes_.pid)->order_late_ms = 100; });
  const auto since = next_event();
  auto ran = run({move(260, 40), down(), up()});
  ASSERT_TRUE(ran) << ran.error().context;
  EXPECT_EQ(pointer_events(since), (std::vector<json>{hid(5, 260, 40), hid(1, 260, 40), hid(2, 260, 40)}));
  clock_->advance(1s);
  EXPECT_EQ(person_things(), before_);
}

TEST_F(Lend, ADropPointCoveredDuringTheDragIsCancelledAtThePressPoint) {
  bool covered = false;
  const auto since = next_event();
  auto ran = run({drag(258, 40, 340, 40)}, [&] {
    // Once the pointer is past the middle, a floating window comes over the drop point only.
    const auto x = world::read([](const world::World& w) { return w.pointer.x; });
    if (!covered && x > notes_.bounds.x + 300) {
      covered = true;
      float_terminal_over({notes_.bounds.x + 336, notes_.bounds.y + 30, 30, 30});
    }
  });
  ASSERT_FALSE(ran);
  EXPECT_EQ(ran.error().code, Code::BadTarget);
  EXPECT_EQ(ran.error().context,
            fmt::format("[340, 40] is covered by a window of Terminal with the window in front, {}; the press was "
                        "cancelled by returning the left button to where it was pressed, [258, 40] in window points, "
                        "and releasing it there",
                        NOT_PRESSED));
  const auto events = pointer_events(since);
  ASSERT_GE(events.size(), 4u);
  EXPECT_EQ(events[1], hid(1, 258, 40));
  EXPECT_EQ(events[events.size() - 2], hid(6, 258, 40));
  EXPECT_EQ(events.back(), hid(2, 258, 40));
  for (const auto& e : events) EXPECT_NE(e[3], at(340, 40)) << "nothing reached the covered drop point";
  EXPECT_EQ(person_things(), before_);
}

TEST_F(Lend, AStopDuringTheLentPressReleasesItAndBringsSafariBack) {
  bool stopped = false;
  auto ran = run({move(260, 40), down(), wait(5000)}, [&] {
    const bool held = world::read([](const world::World& w) { return !w.held.buttons.empty(); });
    if (held && !stopped) {
      stopped = true;
      EXPECT_EQ(input::stop(), json({{"inFlight", true}}));
    }
  });
  ASSERT_FALSE(ran);
  EXPECT_EQ(ran.error().code, Code::Stopped);
  EXPECT_EQ(ran.error().context,
            "Stop was acknowledged; no further input is injected; the left button was released at [260, 40] in window "
            "points");
  EXPECT_EQ(ran.error().index, 2u);
  ASSERT_TRUE(ran.error().record);
  EXPECT_EQ(ran.error().record->executed, 2u);
  EXPECT_EQ(ran.error().record->delivered, error::Delivered::Partial);
  EXPECT_EQ(person_things(), before_);
}

// Notes' focused window is another of its windows, in front of the one the drag is lent. A stop
// during the drag gives the front back as the drag's end would: that window is raised and focused
// again in Notes, and Safari comes back in front.
TEST_F(Lend, AStopDuringALentDragRaisesTheLentApplicationsFocusedWindowAgain) {
  const auto other = world::change([&](world::World& w) {
    const auto number = world::add_window(w, {.owner = notes_.pid, .bounds = {1000, 500, 300, 200}, .title = "Other"});
    // Behind Safari's windows, just in front of Notes' window.
    const auto at = [&](std::uint32_t n) {
      return std::ranges::find_if(w.windows, [n](const world::Window& x) { return x.number == n; });
    };
    auto moved = std::move(*at(number));
    w.windows.erase(at(number));
    w.windows.insert(at(NOTES), std::move(moved));
    auto app = std::make_shared<platform::ax_tree::App>(*w.accessibility.at(notes_.pid));
    platform::ax_tree::Element window;
    window.token = app->next_token++;
    window.parent = platform::ax_tree::APP;
    window.window = number;
    window.attributes["AXRole"] = platform::ax::string("AXWindow");
    window.actions = {"AXRaise"};
    app->elements.emplace(window.token, std::move(window));
    w.accessibility[notes_.pid] = std::move(app);
    return number;
  });
  ASSERT_EQ(macos::ax::focused_window(notes_.pid), other);
  ASSERT_EQ(person_things(), before_);
  const auto in_front_of_notes = [&] {
    return world::read([&](const world::World& w) {
      for (const auto& win : w.windows) {
        if (win.number == other) return true;
        if (win.number == NOTES) return false;
      }
      return false;
    });
  };
  ASSERT_TRUE(in_front_of_notes());

  bool stopped = false;
  auto ran = run({drag(258, 40, 330, 40)}, [&] {
    const bool held = world::read([](const world::World& w) { return !w.held.buttons.empty(); });
    if (held && !stopped) {
      stopped = true;
      input::stop();
    }
  });
  ASSERT_TRUE(stopped);
  ASSERT_FALSE(ran);
  EXPECT_EQ(ran.error().code, Code::Stopped) << ran.error().context;
  EXPECT_EQ(macos::ax::focused_window(notes_.pid), other) << "Notes' focused window is its own again";
  EXPECT_TRUE(in_front_of_notes()) << "and in front of the window the drag was lent";
  EXPECT_EQ(person_things(), before_);
}

TEST_F(Lend, ThePersonsOwnClickDuringTheLendNeitherWarpsNorBringsSafariBack) {
  // The person clicks in Notes, now in front.
  auto ran = run_interrupted_by({{{"click", {1000, 500}}}});
  ASSERT_FALSE(ran);
  EXPECT_EQ(ran.error().code, Code::Paused);
  const auto now = control({{"op", "world"}});
  EXPECT_EQ(now["front"]["bundle_id"], "com.apple.Notes") << "the person is pressing in Notes";
  // The press was cancelled at its press point and the person's click lands where it does, in either
  // order; the pointer is not warped back to where it was before the batch.
  EXPECT_NE(now["pointer"], before_[0]);
  EXPECT_TRUE(now["held"]["buttons"].empty());
}

TEST_F(Lend, ThePersonsTypingDuringTheLendPausesTheBatchAndGivesEverythingBack) {
  // The person types while Notes is lent the front.
  auto ran = run_interrupted_by({{{"type", "a"}}});
  ASSERT_FALSE(ran);
  EXPECT_EQ(ran.error().code, Code::Paused);
  EXPECT_EQ(ran.error().context.rfind("The person used the driven window 1004 (event type 10)", 0), 0u)
      << ran.error().context;
  // Typing is not the person taking the pointer: it goes back to where they had it, Safari and its
  // key window come back in front, and the press is let go.
  EXPECT_EQ(person_things(), before_);
}

}  // namespace
