// The key window of a background application on a small simulated desktop, on the manual clock:
// the refusals before keys, routing keys to a hosting process, the primer sent once, the recheck
// after Return, and giving the previous key window back at the end of a batch.
#include "macos/input/key_window.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "macos/input/keys.h"
#include "macos/input/post.h"
#include "macos/input/records.h"
#include "macos/input/runner.h"
#include "platform/ax.h"
#include "platform/clock.h"
#include "platform/faults.h"
#include "platform/scene.h"
#include "platform/sim_control.h"
#include "platform/world.h"
#include "support/ticker.h"
#include "support/window_batch.h"

namespace {

namespace in = macos::input;
namespace world = platform::world;
using nlohmann::json;
using namespace std::chrono_literals;
using testing_support::ask;
using testing_support::next_event;

constexpr actions::Key A{0, 0};
constexpr actions::Key B{11, 0};
constexpr actions::Key RETURN{36, 0};
constexpr actions::Key COMMAND{55, 0x100008};

// The person works in Front. Editor has windows 3 (key) and 7 in the background; Other owns a
// palette that Editor shows; an AppKit service draws panels. Windows 8 and 9 (a sheet of 7 and the service's window
// over it) and 11 stay off screen until a test orders them in.
constexpr const char* SCENE = R"({
  "displays": [{"id": 1, "bounds": [0, 0, 1440, 900], "main": true, "scale": 2}],
  "applications": [
    {"name": "Front", "bundle_id": "com.example.front"},
    {"name": "Editor", "bundle_id": "com.example.editor"},
    {"name": "Other", "bundle_id": "com.example.other"},
    {"name": "Open and Save Panel Service", "bundle_id": "com.apple.appkit.xpc.openAndSavePanelService"}
  ],
  "windows": [
    {"owner": "com.example.front", "number": 1, "title": "Front", "bounds": [0, 30, 300, 300],
     "tree": {"children": [{"role": "AXTextArea", "frame": [10, 40, 200, 100], "focused": true}]}},
    {"owner": "com.example.editor", "number": 3, "title": "Three", "bounds": [400, 100, 400, 300],
     "tree": {"children": [{"role": "AXTextArea", "frame": [410, 130, 300, 200], "focused": true}]}},
    {"owner": "com.example.editor", "number": 7, "title": "Seven", "bounds": [900, 100, 400, 300],
     "tree": {"children": [
       {"role": "AXTextArea", "frame": [910, 130, 300, 200]},
       {"role": "AXSheet", "window": 8, "children": [{"role": "AXTextField", "title": "Name", "frame": [960, 150, 200, 30]}]},
       {"role": "AXGroup", "window": 11, "children": [{"role": "AXTextField", "title": "Find", "frame": [920, 520, 150, 30]}]}
     ]}},
    {"owner": "com.example.editor", "number": 8, "title": "", "bounds": [950, 100, 300, 150], "on_screen": false, "tree": null},
    {"owner": "com.apple.appkit.xpc.openAndSavePanelService", "number": 9, "title": "Open",
     "bounds": [950, 100, 300, 150], "on_screen": false},
    {"owner": "com.example.editor", "number": 11, "title": "Palette", "bounds": [900, 500, 200, 200],
     "on_screen": false, "tree": null}
  ],
  "front": "com.example.front"
})";

std::vector<json> events_since(std::uint64_t since) {
  return ask({{"op", "events"}, {"since", since}})["ok"]["events"].get<std::vector<json>>();
}

pid_t pid_of(const std::string& bundle_id) {
  return world::read([&](const world::World& w) {
    for (const auto& p : w.processes)
      if (p.bundle_id == bundle_id) return p.pid;
    return pid_t{0};
  });
}

void show(std::initializer_list<std::uint32_t> windows, bool on) {
  world::change([&](world::World& w) {
    for (auto& win : w.windows)
      for (auto n : windows)
        if (win.number == n) win.on_screen = on;
  });
}

// Changes an application's accessibility state as the application itself would.
template <typename F>
void edit_app(pid_t pid, F&& edit) {
  world::change([&](world::World& w) {
    auto app = std::make_shared<platform::ax_tree::App>(*w.accessibility.at(pid));
    edit(*app);
    w.accessibility[pid] = std::move(app);
  });
}

// Puts Editor's keyboard focus on its text field titled `title`, with window 7 its main window.
void focus_field(pid_t pid, const char* title) {
  const auto field = *platform::sim::ax::find(pid, "AXTextField", title);
  const auto seven = *platform::sim::ax::window_element(7);
  edit_app(pid, [&](platform::ax_tree::App& app) {
    app.main = seven;
    app.focus = field;
  });
}

class KeyWindow : public ::testing::Test {
 protected:
  void SetUp() override {
    auto parsed = platform::scene::parse(SCENE, "key window test");
    ASSERT_TRUE(parsed) << parsed.error();
    world::install(std::move(*parsed));
    clock_ = platform::clock::install_manual(platform::clock::Instant{} + 1h);
    editor_ = pid_of("com.example.editor");
    other_ = pid_of("com.example.other");
    service_ = pid_of("com.apple.appkit.xpc.openAndSavePanelService");
    front_ = pid_of("com.example.front");
    world::change([&](world::World& w) {
      for (auto& p : w.processes)
        if (p.pid == service_) p.responsible = editor_;
      // Editor shows a palette that another application draws.
      world::find_window(w, 11)->owner = other_;
    });
    {
      std::lock_guard lock(in::TYPED.mutex);
      in::TYPED.value.clear();
    }
    in::POSTED.store(0);
  }
  void TearDown() override {
    platform::clock::uninstall_manual();
    world::reset();
  }

  model::Target target(std::uint32_t number) {
    return world::read([&](const world::World& w) {
      const auto* win = world::find_window(w, number);
      const auto* p = world::find_process(w, win->owner);
      return model::Target{win->owner, p->started_ms, number,
                           {win->bounds.x, win->bounds.y, win->bounds.width, win->bounds.height}};
    });
  }

  // A window batch on `number`, started now, as the runner sets it up before a step.
  void address(in::Batch& batch, std::uint32_t number) {
    testing_support::address(batch, target(number), std::nullopt);
    batch.key_window.presses_at_start = in::PRESSES.load();
    batch.key_window.recheck = true;
  }

  // The person's front application, its key window and what is held: unchanged by any batch.
  json person() {
    const auto w = ask({{"op", "world"}})["ok"];
    return {w["front"], w["key_window"], w["pointer"], w["held"]};
  }

  std::shared_ptr<platform::clock::Manual> clock_;
  pid_t editor_ = 0, other_ = 0, service_ = 0, front_ = 0;
};

TEST_F(KeyWindow, TheSoleWindowHoldsTheKeyboardAndIsPrimedOnce) {
  testing_support::Ticker ticker(clock_, 1ms);
  // Editor keeps only window 7, and reports no focused window at all.
  world::change([](world::World& w) { std::erase_if(w.windows, [](const world::Window& win) { return win.number == 3; }); });
  const auto seven = *platform::sim::ax::window_element(7);
  edit_app(editor_, [&](platform::ax_tree::App& app) {
    app.main = seven;
    app.resigned = seven;
    app.focus = 0;
  });
  ASSERT_FALSE(platform::sim::ax::focused_window(editor_));
  const auto before = person();
  const auto since = next_event();
  {
    in::Batch batch;
    address(batch, 7);
    ASSERT_TRUE(in::tap(batch, A.keycode));
    batch.key_window.recheck = true;  // the next step
    ASSERT_TRUE(in::tap(batch, B.keycode));
    ASSERT_TRUE(in::lift(batch, {}));
  }
  std::vector<std::string> seen;
  for (const auto& e : events_since(since)) {
    EXPECT_EQ(e["pid"], editor_);
    if (e.contains("action")) seen.push_back(e["action"].get<std::string>());
    else if (e.contains("key_code")) seen.push_back(fmt::format("key {} {}", e["type"].get<int>(), e["key_code"].get<int>()));
    else seen.push_back(fmt::format("mouse {} state {}", e["type"].get<int>(), e.value("click_state", -1)));
  }
  EXPECT_EQ(seen, (std::vector<std::string>{"focus", "mouse 1 state 0", "mouse 2 state 0", "key 10 0", "key 11 0",
                                            "key 10 11", "key 11 11"}));
  EXPECT_EQ(person(), before);
}

TEST_F(KeyWindow, KeysThatWouldNotReachTheTargetAreRefusedBeforeAnyEventOfTheirOwn) {
  struct Case {
    const char* what;
    std::function<void()> arrange;
    std::uint64_t key_events, keys;
    std::optional<std::uint64_t> typed;
    error::Code code;
    std::string message;
  };
  const auto other = std::to_string(other_);
  const Case cases[] = {
      {"the focused field is in another application's window",
       [&] {
         show({11}, true);
         focus_field(editor_, "Find");
       },
       0, 0, std::nullopt, error::Code::UnsupportedInBackground,
       "keyboard: the focused field is in window 11 of Other (pid " + other +
           "), not in this handle's application, so keys sent to window 7 would not reach it. Open a handle on that "
           "application with app() and type into the field through it; no keyboard event of this action was sent"},
      {"the target's application is in front with another window key",
       [&] { world::change([&](world::World& w) { w.front = editor_; }); }, 3, 2, 1,
       error::Code::UnsupportedInBackground,
       "keyboard: window 3 \"Three\" of Editor holds the person's keyboard while Editor is in front, and an "
       "application has one key window, so making window 7 key would move their typing into it. Write a field's "
       "text with setValue, act through clicks and element actions, or retry the keys after the person switches to "
       "another application; 1 character of the text had been sent, and no further key-down was sent"},
      {"only a modifier went out",
       [&] {
         show({11}, true);
         focus_field(editor_, "Find");
       },
       1, 0, std::nullopt, error::Code::UnsupportedInBackground,
       "only the modifier was pressed and it was released; nothing reached the window"},
      {"modifiers went out", [&] { world::change([&](world::World& w) { w.front = editor_; }); }, 2, 0, std::nullopt,
       error::Code::UnsupportedInBackground, "only modifiers were pressed and they were released; nothing reached the window"},
      {"one key went out", [&] { world::change([&](world::World& w) { w.front = editor_; }); }, 2, 1, std::nullopt,
       error::Code::UnsupportedInBackground,
       "this action had already sent 1 key press, and no further key went down; held modifiers were released"},
      {"keys went out", [&] { world::change([&](world::World& w) { w.front = editor_; }); }, 4, 3, std::nullopt,
       error::Code::UnsupportedInBackground,
       "this action had already sent 3 key presses, and no further key went down; held modifiers were released"},
      {"characters went out", [&] { world::change([&](world::World& w) { w.front = editor_; }); }, 8, 4, 4,
       error::Code::UnsupportedInBackground, "4 characters of the text had been sent, and no further key-down was sent"},
  };
  for (const auto& c : cases) {
    c.arrange();
    const auto before = person();
    const auto since = next_event();
    in::Batch batch;
    address(batch, 7);
    batch.step_key_events = c.key_events;
    batch.step_keys = c.keys;
    batch.step_typed = c.typed;
    const auto reached = in::reach_key_window(batch);
    ASSERT_FALSE(reached) << c.what;
    EXPECT_EQ(reached.error().code, c.code) << c.what;
    EXPECT_TRUE(reached.error().context.ends_with(c.message)) << c.what << ": " << reached.error().context;
    EXPECT_TRUE(events_since(since).empty()) << c.what;
    EXPECT_FALSE(batch.key_window.reached) << c.what;
    EXPECT_EQ(person(), before) << c.what;
    TearDown();
    SetUp();
  }
}

TEST_F(KeyWindow, ThePersonTypingInTheFrontTargetPausesTheBatchForOneAndAHalfSeconds) {
  world::change([&](world::World& w) { w.front = editor_; });
  {
    std::lock_guard lock(in::TYPED.mutex);
    in::insert_typed(in::TYPED.value, editor_, platform::clock::now());
  }
  struct Case {
    std::chrono::milliseconds after;
    error::Code code;
  };
  for (const auto& c : {Case{1400ms, error::Code::Paused}, Case{200ms, error::Code::UnsupportedInBackground}}) {
    clock_->advance(c.after);
    in::Batch batch;
    address(batch, 7);
    const auto reached = in::reach_key_window(batch);
    ASSERT_FALSE(reached);
    EXPECT_EQ(reached.error().code, c.code) << c.after.count();
    if (c.code == error::Code::Paused) {
      EXPECT_EQ(reached.error().context,
                "The person pressed a key or mouse button in Editor less than 1500 ms ago while it is in front, and "
                "making window 7 key would take their keyboard; nothing more was sent");
    }
  }
}

TEST_F(KeyWindow, KeysGoToTheServiceThatDrawsTheTargetsSheet) {
  testing_support::Ticker ticker(clock_, 1ms);
  show({8, 9}, true);
  focus_field(editor_, "Name");
  const auto before = person();
  const auto since = next_event();
  {
    in::Batch batch;
    address(batch, 7);
    ASSERT_TRUE(in::tap(batch, A.keycode));
    EXPECT_EQ(batch.key_window.routed_pid, service_);
  }
  std::vector<json> keys, records;
  for (const auto& e : events_since(since)) (e.contains("key_code") ? keys : records).push_back(e);
  ASSERT_EQ(keys.size(), 2u);
  for (const auto& k : keys) EXPECT_EQ(k["pid"], service_);
  ASSERT_FALSE(records.empty());
  for (const auto& r : records) EXPECT_EQ(r["pid"], editor_) << r.dump();
  EXPECT_EQ(person(), before);
}

TEST_F(KeyWindow, AHeldKeyKeepsItsRouteAndRefusesTheNextKeyWhenTheKeyboardMoves) {
  testing_support::Ticker ticker(clock_, 1ms);
  const auto seven = *platform::sim::ax::window_element(7);
  edit_app(editor_, [&](platform::ax_tree::App& app) {
    app.main = seven;
    app.focus = 0;
  });
  in::Batch batch;
  address(batch, 7);
  ASSERT_TRUE(in::press(batch, {COMMAND}));
  EXPECT_FALSE(batch.key_window.routed_pid);

  show({8, 9}, true);
  focus_field(editor_, "Name");
  batch.key_window.recheck = true;
  batch.step_key_events = 1;
  batch.step_keys = 0;
  const auto since = next_event();
  const auto pressed = in::press(batch, {A});
  ASSERT_FALSE(pressed);
  EXPECT_EQ(pressed.error().code, error::Code::UnsupportedInBackground);
  EXPECT_EQ(pressed.error().context,
            fmt::format("keyboard: keys held down by this batch went to pid {}, and the keyboard now belongs to pid {}; "
                        "release them with keyUp before the next key; only the modifier was pressed and it was "
                        "released; nothing reached the window",
                        editor_, service_));
  EXPECT_TRUE(events_since(since).empty());
  EXPECT_FALSE(batch.key_window.routed_pid);
  ASSERT_TRUE(in::lift(batch, {COMMAND}));
}

TEST_F(KeyWindow, AReturnMakesTheNextKeyReadTheKeyboardAgain) {
  testing_support::Ticker ticker(clock_, 1ms);
  world::change([](world::World& w) { std::erase_if(w.windows, [](const world::Window& win) { return win.number == 3; }); });
  std::atomic<int> reads{0};
  const auto editor = editor_;
  platform::sim::ax::set_message_hook([&](const platform::sim::ax::Message& m) {
    if (m.pid == editor && m.name == "AXFocusedWindow") ++reads;
  });
  in::Batch batch;
  address(batch, 7);
  ASSERT_TRUE(in::tap(batch, A.keycode));
  const int first = reads.load();
  EXPECT_GT(first, 0);
  ASSERT_TRUE(in::tap(batch, B.keycode));
  EXPECT_EQ(reads.load(), first) << "a plain key after the key window was reached reads nothing";
  ASSERT_TRUE(in::tap(batch, RETURN.keycode));
  EXPECT_EQ(reads.load(), first);
  ASSERT_TRUE(in::tap(batch, A.keycode));
  EXPECT_GT(reads.load(), first) << "the key after Return reads the keyboard facts again";
  platform::sim::ax::set_message_hook({});
}

TEST_F(KeyWindow, ABatchMakesItsWindowKeyAndGivesTheKeyWindowBackUnlessThePersonStepsIn) {
  struct Case {
    const char* what;
    std::function<void()> during;
    std::uint32_t key_after;
  };
  const Case cases[] = {
      {"a batch that ran to its end", [] {}, 3},
      {"the person pressed in the target window",
       [] {
         std::lock_guard lock(in::PRESS_RING.mutex);
         in::push_press(in::PRESS_RING.value, {7, in::PRESSES.fetch_add(1) + 1});
       },
       7},
      {"a stop came", [] { in::stop(); }, 7},
      {"a stop came as giving it back registered its last notification",
       [] {
         // The hook is copied for each message: the count lives outside it.
         auto registrations = std::make_shared<int>(0);
         platform::sim::ax::set_message_hook([registrations](const platform::sim::ax::Message& m) {
           if (m.call == "observer_add_notification" && ++*registrations == 2) in::stop();
         });
       },
       7},
  };
  for (const auto& c : cases) {
    // Each case runs on the clock its own set-up installed: a ticker kept from the previous case
    // would advance a clock nobody reads any more.
    testing_support::Ticker ticker(clock_, 1ms);
    ASSERT_EQ(platform::sim::ax::focused_window(editor_), 3u) << c.what;
    const auto before = person();
    const auto since = next_event();
    {
      in::Batch batch;
      address(batch, 7);
      auto tapped = in::tap(batch, A.keycode);
      ASSERT_TRUE(tapped) << c.what << ": " << tapped.error().context;
      EXPECT_EQ(platform::sim::ax::focused_window(editor_), 7u) << c.what;
      EXPECT_TRUE(batch.key_window.reached) << c.what;
      EXPECT_EQ(batch.key_window.prior, 3u) << c.what;
      c.during();
      batch.restore_key();
      platform::sim::ax::set_message_hook({});
    }
    EXPECT_EQ(platform::sim::ax::focused_window(editor_), c.key_after) << c.what;
    for (const auto& e : events_since(since)) EXPECT_EQ(e["pid"], editor_) << c.what << ": " << e.dump();
    EXPECT_EQ(person(), before) << c.what;
    TearDown();
    SetUp();
  }
}

// Asking a hung application to make a window key: its notifications, messages it never answers,
// are given up after one registration's 100 ms, and a stop while they are registered, the last
// one included, ends the step as any stop does. Nothing reaches the application either way.
TEST_F(KeyWindow, MakingAHungOrStoppedApplicationsWindowKeyEndsAtOnce) {
  namespace sax = platform::sim::ax;
  struct Case {
    const char* what;
    sax::Behaviour behaviour;
    int stop_at;  // the registration during which a stop comes; 0: none
    int registrations;
    std::string error;
  };
  const Case cases[] = {
      {"hung", {sax::Behaviour::Kind::Hung, {}}, 0, 1,
       "NoWindow: The records that make window 7 the key window could not be delivered"},
      {"a stop while slow", {sax::Behaviour::Kind::Slow, 50ms}, 1, 1,
       "Stopped: Stop was acknowledged; no further input is injected"},
      {"a stop during the last registration", {}, 2, 2, "Stopped: Stop was acknowledged; no further input is injected"},
  };
  for (const auto& c : cases) {
    testing_support::Ticker ticker(clock_, 1ms);  // on this case's clock
    ASSERT_TRUE(sax::set_behaviour(editor_, c.behaviour)) << c.what;
    int registrations = 0;
    sax::set_message_hook([&](const sax::Message& m) {
      if (m.call != "observer_add_notification") return;
      if (++registrations == c.stop_at) in::stop();
    });
    const auto before = person();
    const auto since = next_event();
    const auto start = platform::clock::now();
    {
      in::Batch batch;
      address(batch, 7);
      const auto made = in::make_key(batch, 7, true, {900, 100});
      ASSERT_FALSE(made) << c.what;
      EXPECT_EQ(error::to_string(made.error()), c.error) << c.what;
    }
    sax::set_message_hook({});
    EXPECT_EQ(registrations, c.registrations) << c.what;
    EXPECT_LE(platform::clock::now() - start, 150ms) << c.what << ": on the test's clock";
    EXPECT_EQ(events_since(since), std::vector<json>{}) << c.what;
    EXPECT_EQ(person(), before) << c.what;
    TearDown();
    SetUp();
  }
}

// Reading where the application's keyboard is takes several messages, each of which a slow
// application answers late; a stop during any of the reads before a record goes out (the request
// to make window 7 key, or the activation record and primer for window 3, key already) ends the
// step at the next message, not once the reads are done, and nothing reaches the application.
TEST_F(KeyWindow, AStopDuringTheKeyboardReadsEndsThemAtTheNextMessage) {
  namespace sax = platform::sim::ax;
  const auto reads = [&](const sax::Message& m) { return m.pid == editor_ && m.call.starts_with("copy"); };
  for (const std::uint32_t window : {7u, 3u}) {
    // How many reads come before the first registration for a key-window change, if any.
    int before_asking = 0;
    {
      testing_support::Ticker ticker(clock_, 1ms);
      bool asking = false;
      sax::set_message_hook([&](const sax::Message& m) {
        asking = asking || m.call == "observer_add_notification";
        before_asking += !asking && reads(m);
      });
      in::Batch batch;
      address(batch, window);
      ASSERT_TRUE(in::reach_key_window(batch)) << window;
      sax::set_message_hook({});
    }
    ASSERT_GE(before_asking, 4) << window;
    TearDown();
    SetUp();

    for (const int stop_at : {1, before_asking / 2, before_asking}) {
      testing_support::Ticker ticker(clock_, 1ms);  // on this case's clock
      int read = 0, after_stop = 0;
      sax::set_message_hook([&](const sax::Message& m) {
        if (!reads(m)) return;
        if (read >= stop_at) ++after_stop;
        if (++read == stop_at) in::stop();
      });
      const auto before = person();
      const auto since = next_event();
      {
        in::Batch batch;
        address(batch, window);
        const auto reached = in::reach_key_window(batch);
        ASSERT_FALSE(reached) << window << " " << stop_at;
        EXPECT_EQ(error::to_string(reached.error()), "Stopped: Stop was acknowledged; no further input is injected")
            << window << " " << stop_at;
        EXPECT_FALSE(batch.key_window.reached) << window << " " << stop_at;
      }
      sax::set_message_hook({});
      EXPECT_EQ(after_stop, 0) << window << " " << stop_at;
      EXPECT_EQ(sax::focused_window(editor_), 3u) << window << " " << stop_at;
      EXPECT_EQ(events_since(since), std::vector<json>{}) << window << " " << stop_at;
      EXPECT_EQ(person(), before) << window << " " << stop_at;
      TearDown();
      SetUp();
    }
  }
}

TEST_F(KeyWindow, WhatTheApplicationShowsAfterItWasAskedToMakeTheWindowKey) {
  namespace sax = platform::sim::ax;
  const auto knobs = [&](auto change) {
    sax::AppKnobs k;
    change(k);
    ASSERT_TRUE(sax::set_app_knobs(editor_, k));
  };
  const std::string asked = "keyboard: after it was asked to make this handle's window 7 key,";
  const std::string unseen = asked + " the application reported no key-window change within 250 ms, and";
  struct Case {
    const char* what;
    std::function<void()> arrange;
    bool primed;
    std::string starts;
    std::string ends;
  };
  const Case cases[] = {
      {"an application-modal dialog keeps the keyboard", [&] { knobs([](sax::AppKnobs& k) { k.modal_window = 3; }); },
       true, unseen,
       " window 3 \"Three\" holds the keyboard, which happens while an application-modal dialog is open or right "
       "after another window of the application was made key. Observe window 3 with at() and answer what it shows; no "
       "keyboard event of this action was sent"},
      {"no deactivation is reported", [&] { knobs([](sax::AppKnobs& k) { k.posts_deactivation = false; }); }, false,
       unseen, " window 3 \"Three\" holds the keyboard, which happens while"},
      {"no key window is reported",
       [&] {
         knobs([](sax::AppKnobs& k) { k.reports_key_window = false; });
         edit_app(editor_, [](platform::ax_tree::App& app) { app.focus = 0; });
       },
       true, asked,
       " the application reported no key window, so nothing shows where the key would go. Observe the application, "
       "then retry once; no keyboard event of this action was sent"},
      {"the key window cannot be read",
       [&] { ASSERT_TRUE(sax::set_knob(editor_, sax::APP, "AXFocusedWindow", {.status = platform::ax::CANNOT_COMPLETE})); },
       true, asked + " the application's key window could not be read (",
       "), so nothing shows where the key would go. The application may be busy: observe it, then retry once; no "
       "keyboard event of this action was sent"},
  };
  for (const auto& c : cases) {
    testing_support::Ticker ticker(clock_, 1ms);  // on this case's clock, as above
    c.arrange();
    const auto before = person();
    const auto since = next_event();
    {
      in::Batch batch;
      address(batch, 7);
      const auto reached = in::reach_key_window(batch);
      ASSERT_FALSE(reached) << c.what;
      EXPECT_EQ(reached.error().code, error::Code::UnsupportedInBackground) << c.what;
      EXPECT_TRUE(reached.error().context.starts_with(c.starts)) << c.what << ": " << reached.error().context;
      EXPECT_NE(reached.error().context.find(c.ends), std::string::npos) << c.what << ": " << reached.error().context;
      EXPECT_EQ(batch.key_window.reached, c.primed) << c.what;
    }
    bool primer = false;
    for (const auto& e : events_since(since)) {
      EXPECT_EQ(e["pid"], editor_) << c.what;
      EXPECT_FALSE(e.contains("key_code")) << c.what;
      primer = primer || e.value("click_state", -1) == 0;
    }
    EXPECT_EQ(primer, c.primed) << c.what;
    EXPECT_EQ(person(), before) << c.what;
    TearDown();
    SetUp();
  }
}

}  // namespace
