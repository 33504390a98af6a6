// The text steps on the simulated desktop: the focused element of a batch, the Type step's
// accessibility insert and its fall-back to key events, and the Paste step's Command-V with its
// wait for the field and the person's clipboard given back.
#include <gtest/gtest.h>

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "macos/input/focus.h"
#include "macos/input/paste_step.h"
#include "macos/input/records.h"
#include "macos/input/runner.h"
#include "macos/input/type_step.h"
#include "platform/ax.h"
#include "platform/clock.h"
#include "platform/sim_control.h"
#include "platform/world.h"
#include "support/ticker.h"
#include "support/window_batch.h"

namespace {

namespace in = macos::input;
namespace world = platform::world;
namespace psa = platform::sim::ax;
using nlohmann::json;
using namespace std::chrono_literals;
using namespace testing_support;

// What reached applications since `since`: key events as "down:text", "up:text", "down#code/flags",
// "up#code/flags" or "flags#code/flags", accessibility writes and actions as "ax:name", window-server
// records as "pid:name" (mouse events left out).
std::vector<std::string> log_since(std::uint64_t since) {
  std::vector<std::string> out;
  const auto answer = ask({{"op", "events"}, {"since", since}});
  for (const auto& e : answer["ok"]["events"]) {
    if (e.contains("action")) {
      out.push_back(e["route"].get<std::string>() + ":" + e["action"].get<std::string>());
      continue;
    }
    if (e.contains("key_code")) out.push_back(key_event(e));
  }
  return out;
}

bool logged(std::uint64_t since, const std::string& entry) {
  for (const auto& e : log_since(since))
    if (e == entry) return true;
  return false;
}

// What a window batch must leave as it found it.
json person() {
  auto w = ask({{"op", "world"}})["ok"];
  return json{{"pointer", w["pointer"]}, {"front", w["front"]}, {"key_window", w["key_window"]}, {"held", w["held"]}};
}

class TextSteps : public NotesBatch {
 protected:
  void SetUp() override {
    NotesBatch::SetUp();
    in::POSTED.store(0);
    notes_ = window_titled("Notes");
    ASSERT_NE(notes_.pid, 0);
  }

  // Notes's text area, the field that holds its window's focus.
  psa::Token notes_area() {
    in::Batch batch;
    address(batch, notes_);
    auto focused = in::focused_element(batch);
    EXPECT_TRUE(focused && *focused);
    if (!focused || !*focused) return 0;
    return psa::identity((*focused)->ref())->second;
  }
  std::string notes_text() {
    in::Batch batch;
    address(batch, notes_);
    auto focused = in::focused_element(batch);
    if (!focused || !*focused) return "(no field)";
    auto value = (*focused)->string("AXValue");
    return value && *value ? **value : "(no value)";
  }

  model::Target notes_;
};

TEST_F(TextSteps, TheFocusedElementIsTheTargetWindowsOwn) {
  const auto textedit = window_titled("Untitled");
  struct Case {
    const char* what;
    std::function<void(in::Batch&)> address;
    std::function<void()> fault;
    std::optional<pid_t> pid;  // of the element found; none: no element
    std::optional<std::string> error;
  };
  const Case cases[] = {
      {"the screen: the front application's field", [&](in::Batch& b) { b.surface = model::Surface::screen(); }, {},
       textedit.pid, {}},
      {"Notes's window: its text area", [&](in::Batch& b) { address(b, notes_); }, {}, notes_.pid, {}},
      {"a field outside the target window counts as none",
       [&](in::Batch& b) {
         auto elsewhere = notes_;
         elsewhere.window_id = textedit.window_id;
         address(b, elsewhere);
       },
       {}, std::nullopt, {}},
      {"a field whose window cannot be read counts as none", [&](in::Batch& b) { address(b, notes_); },
       [&] { psa::set_knob(notes_.pid, notes_area(), "AXWindow", psa::Knob{.status = platform::ax::CANNOT_COMPLETE}); },
       std::nullopt, {}},
      {"the focus that cannot be read is an error", [&](in::Batch& b) { address(b, notes_); },
       [&] { psa::set_knob(notes_.pid, psa::APP, "AXFocusedUIElement", psa::Knob{.status = platform::ax::CANNOT_COMPLETE}); },
       std::nullopt, "accessibility_failed"},
      {"an application without its element", [&](in::Batch& b) { address(b, notes_); },
       [&] { psa::set_app_knobs(notes_.pid, psa::AppKnobs{.no_application_element = true}); }, std::nullopt,
       "accessibility_failed AX application creation returned null"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    world::reset();
    if (c.fault) c.fault();
    in::Batch batch;
    c.address(batch);
    auto focused = in::focused_element(batch);
    if (c.error) {
      ASSERT_FALSE(focused);
      const auto said = std::string(error::wire_name(focused.error().code)) + " " + focused.error().context;
      EXPECT_EQ(said.substr(0, c.error->size()), *c.error);
      continue;
    }
    ASSERT_TRUE(focused) << focused.error().context;
    ASSERT_EQ(focused->has_value(), c.pid.has_value());
    if (c.pid) {
      EXPECT_EQ((*focused)->pid(), *c.pid);
      auto role = (*focused)->string("AXRole");
      EXPECT_EQ(role && *role ? **role : "", "AXTextArea");
    }
  }
}

TEST_F(TextSteps, TypeInsertsThroughAccessibilityOnlyWhenThatIsSafeAndTakesEffect) {
  testing_support::Ticker ticker(clock_, 1ms);
  struct Case {
    const char* what;
    std::function<void(in::Batch&)> before;
    std::string text;
    std::vector<std::string> log;         // what reached Notes
    std::optional<std::string> appended;  // what the field's value gained; none: not checked
    bool waits = false;                   // for the field's change notice, 250 ms
  };
  const in::Held shift{in::Held::Kind::Key, actions::Button::Left, {56, 0x20002}};
  const auto fixed_value = [&] {
    psa::set_knob(notes_.pid, notes_area(), "AXValue", psa::Knob{.value = platform::ax::string("unchanged")});
  };
  const Case cases[] = {
      {"plain text as the batch's first events", {}, "hi there", {"ax:AXSelectedText"}, "hi there"},
      {"a tab: key events only", {}, "a\tb", {"pid:focus", "down:a", "up:a", "down#48/0", "up#48/0", "down:b", "up:b"},
       "a\tb"},
      {"a newline: key events only", {}, "a\n", {"pid:focus", "down:a", "up:a", "down#36/0", "up#36/0"}, "a\n"},
      {"events already posted in the batch", [](in::Batch&) { in::POSTED.store(3); }, "hi",
       {"pid:focus", "down:h", "up:h", "down:i", "up:i"}, "hi"},
      {"a key held", [&](in::Batch& b) { b.held.push_back(shift); }, "q", {"pid:focus", "down#12/131074", "up#12/131074"},
       "Q"},
      // Replacing a selection with the same text changes nothing, which must not read as a failure.
      {"the selection already holds the text",
       [&](in::Batch&) {
         const auto area = notes_area();
         psa::set_attribute(notes_.pid, area, "AXValue", platform::ax::string("same"));
         ASSERT_TRUE(macos::ax::Live::of(*macos::ax::Element::checked(psa::element(notes_.pid, area))).set_selection(0, 4));
       },
       "same", {"ax:AXSelectedText"}, ""},
      {"the field reports the change though its value reads the same", [&](in::Batch&) { fixed_value(); }, "hi",
       {"ax:AXSelectedText"}, std::nullopt},
      {"an insert the field neither reports nor shows, unobserved: key events",
       [&](in::Batch&) {
         psa::set_app_knobs(notes_.pid, psa::AppKnobs{.refused_notifications = {"AXValueChanged"}});
         fixed_value();
       },
       "hi", {"ax:AXSelectedText", "pid:focus", "down:h", "up:h", "down:i", "up:i"}, std::nullopt},
      {"an insert the application takes without effect: key events after the wait",
       [&](in::Batch&) { psa::set_app_knobs(notes_.pid, psa::AppKnobs{.takes_selected_text = false}); }, "hi",
       {"ax:AXSelectedText", "pid:focus", "down:h", "up:h", "down:i", "up:i"}, "hi", true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    world::reset();
    in::POSTED.store(0);
    const auto start = person();
    in::Batch batch;
    address(batch, notes_);
    if (c.before) c.before(batch);
    const auto text_before = notes_text();
    const auto since = next_event();
    const auto began = platform::clock::now();
    auto typed = in::type_step(batch, actions::Plan::Type{c.text});
    ASSERT_TRUE(typed) << typed.error().context;
    EXPECT_EQ(log_since(since), c.log);
    if (c.appended) {
      EXPECT_EQ(notes_text(), text_before + *c.appended);
    }
    EXPECT_EQ(platform::clock::now() - began >= 250ms, c.waits);
    batch.held.clear();
    EXPECT_EQ(person(), start);
  }
}

// Watching the field for its change asks the application first; a stop meanwhile is seen before
// the insert.
TEST_F(TextSteps, AStopWhileTypeRegistersForTheFieldsChangeInsertsNothing) {
  testing_support::Ticker ticker(clock_, 1ms);
  const auto start = person();
  const auto text_before = notes_text();
  in::Batch batch;
  address(batch, notes_);
  psa::set_message_hook([](const psa::Message& m) {
    if (m.call == "observer_add_notification") in::stop();
  });
  const auto since = next_event();
  auto typed = in::type_step(batch, actions::Plan::Type{"hi"});
  psa::set_message_hook({});
  ASSERT_FALSE(typed);
  EXPECT_EQ(typed.error().code, error::Code::Stopped) << typed.error().context;
  EXPECT_EQ(log_since(since), std::vector<std::string>{});
  EXPECT_EQ(notes_text(), text_before);
  EXPECT_EQ(person(), start);
}

TEST_F(TextSteps, PasteSendsCommandVWaitsForTheFieldAndGivesTheClipboardBack) {
  // The key window is reached first: its focus record, then the primer pair (mouse events, not listed).
  const std::vector<std::string> command_v = {"pid:focus", "flags#55/1048584", "down#9/1048584", "up#9/1048584", "flags#55/0"};
  enum class App { PastesAtOnce, NeverPastes, PastesAndCopies, PersonStops };
  struct Case {
    const char* what;
    bool posted_before;  // events went out earlier in the batch
    App app;             // what Notes does with Command-V
    bool unsaveable;     // the person's item promises a type it cannot give
    std::vector<std::string> log;
    std::optional<std::string> error;
    bool full_wait;      // the clipboard came back only after the whole 300 ms
    std::string pasted;  // what Notes's text gained
    bool restored;       // the person's item is back
    const char* stop_after = nullptr;  // the event after which the person stops the batch
  };
  const std::string lost = "injection_failed clipboard: the paste ran but the clipboard could not be restored; it may "
                           "still hold the pasted text";
  const Case cases[] = {
      {"the field changes: the wait ends with it", false, App::PastesAtOnce, false, command_v, {}, false, "hello", true},
      {"a field that never changes: the whole wait", false, App::NeverPastes, false, command_v, {}, true, "", true},
      {"events already posted: the whole wait, whatever the field does", true, App::PastesAtOnce, false, command_v, {},
       true, "hello", true},
      {"a clipboard that cannot be saved: nothing is pasted", false, App::PastesAtOnce, true, {"pid:focus"},
       "unsupported Clipboard format cannot be saved: paste was not attempted", false, "", false},
      {"another process copies as the application pastes: its copy stays", false, App::PastesAndCopies, false,
       command_v, lost, false, "hello", false},
      {"a stop during the wait waits it out, then gives the clipboard back", false, App::PersonStops, false, command_v,
       "stopped", true, "", true, "flags#55/0"},
      // The stop comes while Command-up waits out its spacing after V-up: Command still goes up then,
      // before the wait, rather than staying held through it.
      {"a stop as V goes up: Command goes up before the wait all the same", false, App::PersonStops, false, command_v,
       "stopped", true, "", true, "up#9/1048584"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    world::reset();
    in::POSTED.store(c.posted_before ? 1 : 0);
    world::change([&](world::World& w) {
      auto item = world::text_item("the person's");
      if (c.unsaveable) item.types.emplace_back("com.example.promised", std::nullopt);
      world::copy_to(w.pasteboard, {item});
      if (c.app == App::PastesAndCopies) w.pasteboard.writers.push_back({"paste", 1, {world::text_item("copied")}});
      auto* notes = world::find_process(w, notes_.pid);
      if (c.app == App::NeverPastes || c.app == App::PersonStops) notes->paste_ms.reset();
    });
    const auto board_before = world::snapshot().pasteboard;
    const auto start = person();
    const auto text_before = notes_text();
    in::Batch batch;
    address(batch, notes_);
    batch.executed = 2;
    const auto since = next_event();
    bool stopped = false;
    testing_support::Ticker ticker(clock_, 1ms, [&] {
      if (c.stop_after == nullptr || stopped || !logged(since, c.stop_after)) return;
      stopped = true;
      in::STOPS.fetch_add(1);
    });
    auto pasted = in::paste_step(batch, actions::Plan::Paste{"hello"});
    const auto ended = platform::clock::now();
    EXPECT_EQ(log_since(since), c.log);
    if (c.error) {
      ASSERT_FALSE(pasted);
      const auto said = std::string(error::wire_name(pasted.error().code)) + " " + pasted.error().context;
      EXPECT_EQ(said.substr(0, c.error->size()), *c.error);
    } else {
      ASSERT_TRUE(pasted) << pasted.error().context;
    }
    EXPECT_EQ(batch.executed, c.error == lost ? 3u : 2u) << "a pasted step whose clipboard is lost counts as executed";
    EXPECT_EQ(notes_text(), text_before + c.pasted);
    const auto board = world::snapshot().pasteboard;
    if (c.restored) {
      EXPECT_EQ(board.items, board_before.items);
      EXPECT_GT(board.change_count, board_before.change_count);
    } else if (c.unsaveable) {
      EXPECT_EQ(board, board_before) << "the pasteboard is not touched";
    } else {
      EXPECT_EQ(world::plain_text(board), "copied");
    }
    if (batch.last_key_time && !c.unsaveable) {
      // The wait runs on the manual clock from the last key event (Command's release) on.
      EXPECT_EQ(ended - *batch.last_key_time >= 300ms, c.full_wait);
    }
    EXPECT_TRUE(batch.held.empty());
    EXPECT_EQ(person(), start);
  }
}

}  // namespace
