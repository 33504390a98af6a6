// Whole batches through input::run on the default desktop with the real step dispatch: typing into
// a background window, clicks and keys on a covered window, wheels on an outline, a screen batch,
// a refused point, and stops at each accessibility message of a step. What reached which process is read from the simulated desktop's event log,
// what the applications did from their trees, and the person's pointer, front application and key
// window must stay as they were after every window batch.
#include <gtest/gtest.h>

#include <chrono>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "actions/plan.h"
#include "macos/ax/live.h"
#include "macos/ax/observe.h"
#include "macos/input/records.h"
#include "macos/input/runner.h"
#include "model/epochs.h"
#include "platform/ax.h"
#include "support/window_batch.h"

namespace {

using nlohmann::json;
namespace input = macos::input;
using actions::Plan;
using namespace testing_support;
namespace psa = platform::sim::ax;

constexpr actions::Key COMMAND{55, 0x100008};
constexpr actions::Key A{0, 0};

json tree(std::uint32_t window) { return control({{"op", "tree"}, {"window", window}}); }

Plan click(double x, double y, std::int64_t count = 1) {
  return Plan{Plan::Click{{x, y, std::nullopt}, actions::Button::Left, count, 0}};
}
Plan type(std::string text) { return Plan{Plan::Type{std::move(text)}}; }

class Batches : public WindowBatches {};

TEST_F(Batches, TextTypedIntoBackgroundNotesGoesToItsProcessAfterTheFocusRecordAndPrimer) {
  const auto notes = window("Notes");
  const auto before = person_things();
  const auto since = next_event();
  auto ran = run(model::Surface::window(notes), {type("abc\ndef")});
  ASSERT_TRUE(ran) << ran.error().context;

  const auto area = find(tree(notes.window_id), "AXTextArea");
  ASSERT_FALSE(area.is_null());
  EXPECT_NE(area.value("value", "").find("abc\ndef"), std::string::npos) << area.dump();

  const auto log = events_since(since);
  std::vector<json> posted;
  for (const auto& e : log) {
    if (e["route"] == "ax") continue;
    EXPECT_EQ(e["route"], "pid") << e.dump();
    EXPECT_EQ(e["pid"], notes.pid) << e.dump();
    posted.push_back(e);
  }
  ASSERT_GE(posted.size(), 4u);
  EXPECT_EQ(posted[0].value("action", ""), "focus");
  EXPECT_EQ(posted[0]["window"], notes.window_id);
  for (int i : {1, 2}) {
    EXPECT_EQ(posted[i]["type"], i) << "the primer pair: a left down, then its up";
    EXPECT_EQ(posted[i]["click_state"], 0);
    EXPECT_EQ(posted[i]["point"], json({notes.bounds.x - 10000, notes.bounds.y - 10000}));
    EXPECT_EQ(posted[i]["window"], notes.window_id);
  }
  for (std::size_t i = 3; i < posted.size(); ++i) EXPECT_TRUE(posted[i].contains("key_code")) << posted[i].dump();
  EXPECT_EQ(person_things(), before);
}

TEST_F(Batches, ClicksAndKeysReachTextEditBehindSafari) {
  as_person(json::array({{{"activate", "com.apple.Safari"}}}));
  const auto edit = window("Untitled");
  const auto before = person_things();
  const auto checkbox = [&] { return find(tree(edit.window_id), "AXCheckBox", "Wrap"); };
  const auto wrap = checkbox();
  ASSERT_FALSE(wrap.is_null());
  const auto frame = wrap["frame"];
  const double x = frame[0].get<double>() + frame[2].get<double>() / 2 - edit.bounds.x;
  const double y = frame[1].get<double>() + frame[3].get<double>() / 2 - edit.bounds.y;

  {
    SCOPED_TRACE("the covered checkbox toggles");
    const auto since = next_event();
    auto ran = run(model::Surface::window(edit), {click(x, y)});
    ASSERT_TRUE(ran) << ran.error().context;
    EXPECT_NE(checkbox()["value"], wrap["value"]);
    std::vector<std::pair<int, int>> mouse;
    for (const auto& e : events_since(since)) {
      if (!e.contains("type")) continue;
      EXPECT_EQ(e["route"], "pid");
      EXPECT_EQ(e["window"], edit.window_id);
      mouse.emplace_back(e["type"].get<int>(), e.value("click_state", -1));
    }
    EXPECT_EQ(mouse, (std::vector<std::pair<int, int>>{{5, 0}, {1, 0}, {2, 0}, {1, 1}, {2, 1}}));
    EXPECT_EQ(person_things(), before);
  }
  {
    SCOPED_TRACE("a triple click");
    const auto since = next_event();
    auto ran = run(model::Surface::window(edit), {click(300, 200, 3)});
    ASSERT_TRUE(ran) << ran.error().context;
    std::vector<int> states;
    for (const auto& e : events_since(since))
      if (e.contains("type") && (e["type"] == 1 || e["type"] == 2) && e["click_state"] != 0) states.push_back(e["click_state"]);
    EXPECT_EQ(states, (std::vector<int>{1, 1, 2, 2, 3, 3}));
    EXPECT_EQ(person_things(), before);
  }
  {
    SCOPED_TRACE("command-a, then Z");
    auto ran = run(model::Surface::window(edit), {Plan{Plan::Key{{COMMAND, A}, 30, 1, 40}}, type("Z")});
    ASSERT_TRUE(ran) << ran.error().context;
    EXPECT_EQ(find(tree(edit.window_id), "AXTextArea")["value"], "Z");
    EXPECT_EQ(person_things(), before);
  }
}

TEST_F(Batches, SevenLinesOnFindersOutlineComeAsThreeWheelEventsAndMoveItsRows) {
  const auto finder = window("Downloads");
  const auto before = person_things();
  const auto first_row = [&] { return find(tree(finder.window_id), "AXRow")["frame"][1].get<double>(); };
  const double top = first_row();
  const auto since = next_event();
  auto ran = run(model::Surface::window(finder),
                 {Plan{Plan::Scroll{{200, 150, std::nullopt}, actions::Direction::Down, 7}}});
  ASSERT_TRUE(ran) << ran.error().context;
  int wheels = 0;
  for (const auto& e : events_since(since)) {
    if (e.value("type", 0) != 22) continue;
    ++wheels;
    EXPECT_EQ(e["route"], "pid");
    EXPECT_EQ(e["window"], finder.window_id);
  }
  EXPECT_EQ(wheels, 3);
  EXPECT_EQ(first_row(), top - 70) << "ten points a line";
  EXPECT_EQ(person_things(), before);
}

TEST_F(Batches, AScreenBatchMovesTheRealPointerAndTypesIntoTheFrontApplication) {
  const auto edit = window("Untitled");
  const auto since = next_event();
  // The text area of TextEdit, which is in front.
  auto ran = run(model::Surface::screen(), {click(edit.bounds.x + 300, edit.bounds.y + 200), type("xy")});
  ASSERT_TRUE(ran) << ran.error().context;
  const auto w = control({{"op", "world"}});
  EXPECT_EQ(w["pointer"], json({edit.bounds.x + 300, edit.bounds.y + 200}));
  int keys = 0;
  for (const auto& e : events_since(since)) {
    if (!e.contains("type")) continue;
    EXPECT_EQ(e["route"], "hid") << e.dump();
    if (e.contains("key_code")) ++keys;
  }
  EXPECT_GT(keys, 0);
  EXPECT_NE(find(tree(edit.window_id), "AXTextArea").value("value", "").find("xy"), std::string::npos);
  EXPECT_TRUE(w["held"]["buttons"].empty());
  EXPECT_TRUE(w["held"]["keys"].empty());
}

TEST_F(Batches, APointOutsideTheWindowFailsWithItsIndex) {
  const auto notes = window("Notes");
  const auto before = person_things();
  auto ran = run(model::Surface::window(notes), {Plan{Plan::Wait{10}}, click(900, 20)});
  ASSERT_FALSE(ran);
  EXPECT_EQ(ran.error().code, error::Code::BadTarget);
  EXPECT_EQ(ran.error().context, "Point [900, 20] is outside the 820x560 window");
  EXPECT_EQ(ran.error().index, 1u);
  EXPECT_EQ(person_things(), before);
}

// A slow application answers each accessibility message late, and a step reads it one message at a
// time before it acts, starting with the reads for the agent cursor's hint: every one of those reads
// asks the stop first, so the read in flight when the stop comes is the last message the application
// gets, and the batch answers with the stop alone (a read the stop cut says nothing about the
// element). Each kind is stopped at its first read, then its second, and so on, until a batch runs
// out of reads.
TEST_F(Batches, AStopDuringAStepsReadsIsTheLastMessageTheApplicationGets) {
  as_person(json::array({{{"activate", "com.apple.Safari"}}}));
  const auto edit = window("Untitled");
  const auto finder = window("Downloads");
  const auto observe = [](const model::Target& target) {
    return macos::ax::observe(model::Surface::window(target), std::make_shared<model::Epochs>(),
                              macos::ax::Scope{macos::ax::Scope::Whole{}});
  };
  const auto seen_edit = observe(edit);
  ASSERT_TRUE(seen_edit) << seen_edit.error().context;
  const auto seen_finder = observe(finder);
  ASSERT_TRUE(seen_finder) << seen_finder.error().context;
  const auto in_edit = seen_edit->elements;
  const auto in_finder = seen_finder->elements;
  const auto node = [](const auto& seen, std::string_view role) {
    for (const auto& n : seen->tree.nodes)
      if (n.raw_role == role) return n.id;
    return std::uint64_t{0};
  };
  const auto area = node(seen_edit, "AXTextArea");
  const auto wrap = node(seen_edit, "AXCheckBox");
  const auto outline = node(seen_finder, "AXOutline");
  const auto row = node(seen_finder, "AXRow");  // the first one
  ASSERT_NE(area, 0u);
  ASSERT_NE(wrap, 0u);
  ASSERT_NE(outline, 0u);
  ASSERT_NE(row, 0u);
  // Finder's outline a page down, its first row above the window: a pointer step on that row asks
  // accessibility to scroll it into view before it aims.
  const auto row_out_of_view = [&] {
    const auto live = macos::ax::Live::from_ledger(*in_finder->element(outline));
    for (int i = 0; i < 3; ++i) (void)live.perform("AXScrollUpByPage");
    ASSERT_TRUE(live.perform("AXScrollDownByPage"));
  };

  struct Case {
    const char* what;
    model::Target window;
    std::shared_ptr<const model::ElementLedger> elements;
    Plan step;
    const char* shown;  // the role of what the application shows, unchanged after the stop
    std::function<void()> arrange;
  };
  const Case cases[] = {
      {"selectText", edit, in_edit, Plan{Plan::SelectText{area, "world", {}, {}, {}}}, "AXTextArea", {}},
      {"setValue", edit, in_edit, Plan{Plan::SetValue{area, json("written"), false}}, "AXTextArea", {}},
      {"type", edit, in_edit, type("typed"), "AXTextArea", {}},
      {"performAction", edit, in_edit, Plan{Plan::PerformAction{wrap, "AXPress"}}, "AXCheckBox", {}},
      {"a double click on a row outside the window", finder, in_finder,
       Plan{Plan::Click{{0, 0, row}, actions::Button::Left, 2, 0}}, "AXOutline", row_out_of_view},
      {"a scroll on a row outside the window", finder, in_finder,
       Plan{Plan::Scroll{{0, 0, row}, actions::Direction::Down, 0.5}}, "AXOutline", row_out_of_view},
  };
  for (const auto& c : cases) {
    for (int n = 1;; ++n) {
      const auto where = fmt::format("{} stopped at read {}", c.what, n);
      SCOPED_TRACE(where);
      ASSERT_LT(n, 200) << "the batch never ran out of reads";
      if (c.arrange) c.arrange();
      const auto before = person_things();
      json shown_at_stop;
      int reads = 0;
      int after_stop = 0;
      // The step's own write went out before the stop (focusing the element or scrolling it into
      // view first is not one): the reply must not say that nothing reached the application.
      bool wrote = false;
      std::optional<std::uint64_t> cut;
      psa::set_message_hook([&](const psa::Message& m) {
        if (m.pid != c.window.pid) return;
        const bool write = m.call == "set_attribute_value" || m.call == "perform_action";
        if (cut) {
          ++after_stop;
        } else if (write) {
          wrote = wrote || (m.name != "AXFocused" && m.name != "AXScrollToVisible");
        } else if (++reads == n) {
          input::stop();
          cut = next_event();
          shown_at_stop = find(tree(c.window.window_id), c.shown);
        }
      });
      auto r = request(model::Surface::window(c.window), {c.step});
      r.elements = c.elements;
      auto ran = run(std::move(r));
      psa::set_message_hook({});
      if (!cut) {
        EXPECT_TRUE(ran) << ran.error().context;
        break;
      }
      ASSERT_FALSE(ran);
      EXPECT_EQ(error::to_string(ran.error()), "Stopped: Stop was acknowledged; no further input is injected");
      EXPECT_EQ(after_stop, 0);
      ASSERT_TRUE(ran.error().record);
      EXPECT_EQ(ran.error().record->delivered, wrote ? error::Delivered::Partial : error::Delivered::None);
      EXPECT_EQ(events_since(*cut), json::array());
      EXPECT_EQ(find(tree(c.window.window_id), c.shown), shown_at_stop);
      EXPECT_EQ(person_things(), before);
    }
  }
}

// A stop that comes as a step's write goes out cuts the wait that would have seen it take: the
// text or value is in the application all the same, and the reply says something was delivered.
TEST_F(Batches, AStopRightAfterAStepsWriteStillSaysItDelivered) {
  as_person(json::array({{{"activate", "com.apple.Safari"}}}));
  const auto edit = window("Untitled");
  const auto seen = macos::ax::observe(model::Surface::window(edit), std::make_shared<model::Epochs>(),
                                       macos::ax::Scope{macos::ax::Scope::Whole{}});
  ASSERT_TRUE(seen) << seen.error().context;
  std::uint64_t area = 0;
  for (const auto& n : seen->tree.nodes)
    if (n.raw_role == "AXTextArea") area = n.id;
  ASSERT_NE(area, 0u);
  struct Case {
    const char* what;
    Plan step;
    std::string_view written;  // the attribute whose write the stop follows
    const char* shown;         // what the text area holds afterwards
  };
  const Case cases[] = {
      {"type", type("typed "), "AXSelectedText", "typed "},
      {"setValue with submit", Plan{Plan::SetValue{area, json("written"), true}}, "AXValue", "written"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    const auto before = person_things();
    const auto text_before = find(tree(edit.window_id), "AXTextArea").value("value", std::string());
    bool stopped = false;
    psa::set_message_hook([&](const psa::Message& m) {
      if (m.pid == edit.pid && m.call == "set_attribute_value" && m.name == c.written && !stopped) {
        stopped = true;
        input::stop();
      }
    });
    auto r = request(model::Surface::window(edit), {c.step});
    r.elements = seen->elements;
    auto ran = run(std::move(r));
    psa::set_message_hook({});
    ASSERT_TRUE(stopped);
    ASSERT_FALSE(ran);
    EXPECT_EQ(ran.error().code, error::Code::Stopped);
    ASSERT_TRUE(ran.error().record);
    EXPECT_EQ(ran.error().record->delivered, error::Delivered::Partial);
    const auto text = find(tree(edit.window_id), "AXTextArea").value("value", std::string());
    EXPECT_NE(text, text_before);
    EXPECT_NE(text.find(c.shown), std::string::npos) << text;
    EXPECT_EQ(person_things(), before);
  }
}

}  // namespace
