// run_actions over the built server's socket on the default simulated desktop, after the person
// switched to Safari (whose window covers TextEdit's): batches on background windows, the
// refusals before anything is sent, held presses and drags, a stop during a press and a screen
// batch on a handed-back window. What reached which process is read from the control socket's
// event log, what the applications did from their trees; every test ends with the person's
// pointer, front application and key window as they were and nothing held.
#include <gtest/gtest.h>

#include <chrono>
#include <future>
#include <string>
#include <thread>
#include <vector>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "support/desktop_socket.h"

namespace {

using json = nlohmann::json;
using namespace std::chrono_literals;
using test::at;
using test::click;
using test::MOUSE_DOWN;
using test::MOUSE_UP;
using test::move;
using test::NOTHING;
using test::TREE;
using test::type;
using test::wait;
using test::Window;

class RunActionsSocket : public test::DesktopSocket {
 protected:
  RunActionsSocket() : DesktopSocket("com.apple.Safari") {}
};

TEST_F(RunActionsSocket, AClickAndTextReachBackgroundNotesOnItsProcessRoute) {
  const auto notes = window("Notes");
  const auto [x, y] = centre(notes, "AXTextArea");
  const auto since = next_event();
  auto a = batch(notes.target, observe(notes.target), json::array({click(x, y), type("from the agent")}));
  ASSERT_TRUE(a.header.contains("result")) << a.header.dump();
  const auto& r = a.header["result"];
  EXPECT_EQ(r["executed"], 2);
  EXPECT_EQ(r["error"], nullptr);
  ASSERT_TRUE(r["observation"].is_object());
  EXPECT_EQ(r["epoch"], r["observation"]["epoch"]);
  EXPECT_TRUE(r["observation"].contains("tree"));
  EXPECT_FALSE(r.contains("handled"));
  EXPECT_NE(text_of(notes).find("from the agent"), std::string::npos);

  const auto log = events_since(since);
  ASSERT_FALSE(log.empty());
  for (const auto& e : log) {
    EXPECT_NE(e["route"], "hid") << e.dump();
    if (e["route"] == "pid") {
      EXPECT_EQ(e["pid"], notes.pid) << e.dump();
    }
  }
}

TEST_F(RunActionsSocket, AStaleEpochOrALockedSessionSendsNothing) {
  const auto notes = window("Notes");
  const auto first = observe(notes.target);
  const auto second = observe(notes.target);
  const auto text = text_of(notes);
  const auto since = next_event();
  const json stale{{"code", "stale_epoch"},
                   {"context", fmt::format("Batch was decided from epoch {}; the target's latest observation is epoch {}",
                                           first, second)},
                   {"executed", 0}};
  // Asked twice: the refusal made no observation, so the latest epoch stays.
  for (int i = 0; i < 2; ++i) {
    auto a = batch(notes.target, first, json::array({type("x")}));
    EXPECT_EQ(a.header["error"], stale);
    EXPECT_EQ(a.header["bodies"], json::array());
  }
  control_->ok({{"op", "session"}, {"locked", true}});
  auto locked = batch(notes.target, second, json::array({type("x")}));
  control_->ok({{"op", "session"}, {"locked", false}});
  EXPECT_EQ(locked.header["error"],
            (json{{"code", "locked"}, {"context", "The console session is locked"}, {"executed", 0}}));
  EXPECT_EQ(events_since(since), json::array());
  EXPECT_EQ(text_of(notes), text);
}

// The note a lend leaves, naming the person's front application.
std::string lent_note(const Window& w) {
  return fmt::format("Notes came to the front with window {} for the press, because macOS gives a held mouse button "
                     "only to the window in front; Safari is put back in front when the press ends",
                     w.id);
}

TEST_F(RunActionsSocket, AHeldPressAndADragReachNotesOnTheHidRoute) {
  const auto notes = window("Notes");
  const auto [x, y] = centre(notes, "AXTextArea");
  const auto pointer_events = [&](std::uint64_t since) {
    std::vector<json> out;
    for (const auto& e : events_since(since)) {
      const int t = e.value("type", 0);
      if (t == 1 || t == 2 || t == 6) out.push_back(e);
    }
    return out;
  };
  const auto expect_hid = [&](const json& e, int type, double gx, double gy) {
    EXPECT_EQ(e["type"], type) << e.dump();
    EXPECT_EQ(e["route"], "hid") << e.dump();
    EXPECT_EQ(e["pid"], notes.pid) << e.dump();
    EXPECT_EQ(e["point"], json::array({gx, gy})) << e.dump();
  };

  auto since = next_event();
  auto a = batch(notes.target, observe(notes.target), json::array({move(x, y), MOUSE_DOWN, MOUSE_UP}));
  ASSERT_TRUE(a.header.contains("result")) << a.header.dump();
  EXPECT_EQ(a.header["result"]["executed"], 3);
  EXPECT_EQ(a.header["result"]["effects"], json::array({lent_note(notes)}));
  auto pressed = pointer_events(since);
  ASSERT_EQ(pressed.size(), 2u);
  expect_hid(pressed[0], 1, notes.x + x, notes.y + y);
  expect_hid(pressed[1], 2, notes.x + x, notes.y + y);

  since = next_event();
  const json drag{{"type", "drag"}, {"from", at(x, y)}, {"to", at(x + 40, y + 20)}, {"ms", 150}};
  a = batch(notes.target, a.header["result"]["epoch"].get<std::uint64_t>(), json::array({drag}));
  ASSERT_TRUE(a.header.contains("result")) << a.header.dump();
  EXPECT_EQ(a.header["result"]["executed"], 1);
  EXPECT_EQ(a.header["result"]["effects"], json::array({lent_note(notes)}));
  auto dragged = pointer_events(since);
  ASSERT_EQ(dragged.size(), 11u);
  expect_hid(dragged.front(), 1, notes.x + x, notes.y + y);
  for (std::size_t i = 1; i < 10; ++i) {
    EXPECT_EQ(dragged[i]["type"], 6) << dragged[i].dump();
    EXPECT_EQ(dragged[i]["route"], "hid") << dragged[i].dump();
  }
  expect_hid(dragged[9], 6, notes.x + x + 40, notes.y + y + 20);
  expect_hid(dragged.back(), 2, notes.x + x + 40, notes.y + y + 20);
}

TEST_F(RunActionsSocket, AStopDuringALentPressReleasesTheButtonAndGivesTheFrontBack) {
  const auto notes = window("Notes");
  const auto [x, y] = centre(notes, "AXTextArea");
  const auto epoch = observe(notes.target);
  auto running = std::async(std::launch::async, [&, x = x, y = y] {
    return batch(notes.target, epoch, json::array({move(x, y), MOUSE_DOWN, wait(20000)}), NOTHING);
  });
  test::Control held_watch(control_path());
  bool held = false;
  for (int i = 0; i < 2000 && !held; ++i) {
    held = !held_watch.ok({{"op", "world"}})["held"]["buttons"].empty();
    if (!held) std::this_thread::sleep_for(5ms);
  }
  EXPECT_TRUE(held) << "the press never went down";
  EXPECT_EQ(test::ask(socket_, "stop")["result"], (json{{"inFlight", true}}));
  auto a = running.get();
  if (!held) return;
  EXPECT_EQ(a.header["error"],
            (json{{"code", "stopped"},
                  {"context", fmt::format("Stop was acknowledged; no further input is injected; the left button was "
                                          "released at [{}, {}] in window points",
                                          x, y)},
                  {"index", 2},
                  {"executed", 2},
                  {"delivered", "partial"},
                  {"effects", json::array({lent_note(notes)})}}));
}

const std::string POSITION =
    "A button press on an application handle needs a position in its window first; move(point) before mouseDown in "
    "the same batch (a click or scroll on an index may run through accessibility and leave no position)";
const std::string POP_UP =
    "Clicking or pressing a pop-up button opens its menu, and a menu left open in an application that is not "
    "frontmost takes the person's keyboard until it closes; pick the option with setValue(index, option), which "
    "opens the menu, presses that option, and lets the menu close in one action";
const std::string CONTEXT_MENU =
    "A right-button click, press, or drag, or one with Control held, on an application handle is refused: the handle "
    "sends it to a window it never brings to the front, and the application may answer it with a context menu that "
    "takes the person's keyboard until it closes; reach the same command through its keyboard shortcut or a control "
    "in the window, or ask the person to open the context menu";
const std::string MOVE_BY =
    "`moveBy` moves the global pointer, which an application handle never touches; use move(point) on the handle "
    "with the absolute window point";
const std::string RAISE =
    "Raising a window reorders the person's screen, and an application handle never raises or activates anything; "
    "act on the window where it is, since the handle reaches it while other windows cover it";

TEST_F(RunActionsSocket, RefusalsOnBackgroundTextEditSendNothing) {
  const auto edit = window("Untitled");
  const auto [fx, fy] = centre(edit, "AXPopUpButton", "Font");
  const auto text = text_of(edit);
  struct Case {
    const char* name;
    json actions;
    std::size_t index;
    const std::string& refusal;
  };
  const std::vector<Case> cases = {
      {"a press alone", json::array({MOUSE_DOWN}), 0, POSITION},
      {"the Font pop-up after typing", json::array({type("x"), click(fx, fy)}), 1, POP_UP},
      {"a right click", json::array({{{"type", "click"}, {"x", 300}, {"y", 300}, {"button", "right"}}}), 0,
       CONTEXT_MENU},
      {"a click while Control is held",
       json::array({{{"type", "key_down"}, {"keys", {"ctrl"}}}, click(300, 300), {{"type", "key_up"}, {"keys", {"ctrl"}}}}),
       1, CONTEXT_MENU},
      {"moveBy", json::array({{{"type", "move_by"}, {"dx", 5}, {"dy", 5}}}), 0, MOVE_BY},
      {"AXRaise", json::array({{{"type", "perform_action"}, {"node", 0}, {"action", "AXRaise"}}}), 0, RAISE},
  };
  auto epoch = observe(edit.target);
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const auto since = next_event();
    auto a = batch(edit.target, epoch, c.actions);
    const auto& e = a.header["error"];
    ASSERT_TRUE(e.is_object()) << a.header.dump();
    EXPECT_EQ(e["code"], "unsupported_in_background");
    EXPECT_EQ(e["context"], c.refusal);
    EXPECT_EQ(e["index"], c.index);
    EXPECT_EQ(e["executed"], 0);
    EXPECT_EQ(e["delivered"], "none");
    ASSERT_TRUE(e["observation"].is_object()) << "a tree was asked";
    EXPECT_EQ(e["epoch"], e["observation"]["epoch"]);
    epoch = e["epoch"].get<std::uint64_t>();
    EXPECT_EQ(events_since(since), json::array());
    EXPECT_EQ(text_of(edit), text);
  }
}

TEST_F(RunActionsSocket, AScreenBatchReachesTheCoveredHandedBackWindowThroughItsProcess) {
  const auto edit = window("Untitled");
  const json handled{{"pid", edit.pid}, {"windowId", edit.id}};
  const json screen{{"kind", "screen"}};
  const auto [ax, ay] = centre(edit, "AXTextArea");
  const auto [fx, fy] = centre(edit, "AXPopUpButton", "Font");

  auto since = next_event();
  auto a = batch(screen, observe(screen), json::array({click(edit.x + ax, edit.y + ay), type(" and more")}), TREE,
                 {{"handled", handled}});
  ASSERT_TRUE(a.header.contains("result")) << a.header.dump();
  const auto& r = a.header["result"];
  EXPECT_EQ(r["executed"], 2);
  EXPECT_EQ(r["handled"], (json{{"keys", true}, {"pid", edit.pid}, {"pointer", at(ax, ay)}, {"windowId", edit.id}}));
  EXPECT_NE(text_of(edit).find(" and more"), std::string::npos);
  for (const auto& e : events_since(since)) {
    EXPECT_NE(e["route"], "hid") << e.dump();
    if (e["route"] == "pid") {
      EXPECT_EQ(e["pid"], edit.pid) << e.dump();
    }
  }

  const std::string wrapped = fmt::format(
      "This screen action is meant for the TextEdit window the last application handle named, which another window "
      "covers, and computer use never brings a window forward on its own; nothing was sent for it. {}",
      POP_UP);
  const std::string needs_front =
      "This screen action is meant for the TextEdit window the last application handle named, which another window "
      "covers; it needs that window in front, and computer use never brings a window forward on its own, so nothing "
      "was sent. Act through the TextEdit handle by index instead";
  auto epoch = r["epoch"].get<std::uint64_t>();
  for (const auto& [actions, message] : {std::pair{json::array({click(edit.x + fx, edit.y + fy)}), wrapped},
                                         std::pair{json::array({move(edit.x + fx, edit.y + fy), MOUSE_DOWN}), needs_front}}) {
    SCOPED_TRACE(message);
    since = next_event();
    a = batch(screen, epoch, actions, TREE, {{"handled", handled}});
    const auto& e = a.header["error"];
    ASSERT_TRUE(e.is_object()) << a.header.dump();
    EXPECT_EQ(e["code"], "unsupported_in_background");
    EXPECT_EQ(e["context"], message);
    EXPECT_EQ(e["index"], actions.size() - 1);
    epoch = e["epoch"].get<std::uint64_t>();
    EXPECT_EQ(events_since(since), json::array());
  }
}

// A hung Notes answers none of its accessibility messages, each of which would otherwise wait out
// the platform's long default. Batches on it still answer, and a stop meanwhile is seen.
TEST_F(RunActionsSocket, BatchesOnAHungApplicationAnswerAndSeeAStop) {
  const auto notes = window("Notes");
  const auto [x, y] = centre(notes, "AXTextArea");
  auto epoch = observe(notes.target);
  control_->ok({{"op", "app"}, {"bundle_id", "com.apple.Notes"}, {"accessibility", "hung"}});
  // A generous real-time bound; the messages of one batch alone would once have taken longer.
  const auto answered = [](std::future<test::Answer>& f) { return f.wait_for(20s) == std::future_status::ready; };
  const auto epoch_of = [&](const json& header) {
    const auto& body = header.contains("result") ? header["result"] : header["error"];
    return body.contains("epoch") && body["epoch"].is_number() ? body["epoch"].get<std::uint64_t>() : epoch;
  };
  // Clicks that reached Notes and ended: releases of a first click (a primer before them counts none).
  const auto clicks_on_notes = [&](std::uint64_t since) {
    int n = 0;
    for (const auto& e : events_since(since)) {
      if (e.value("type", 0) == 2 && e.value("click_state", 0) == 1 && e["pid"] == notes.pid) ++n;
    }
    return n;
  };

  auto since = next_event();
  auto first = std::async(std::launch::async, [&, x = x, y = y] {
    return batch(notes.target, epoch, json::array({click(x, y)}), NOTHING);
  });
  ASSERT_TRUE(answered(first)) << "a click batch on a hung application never answered";
  const auto one = first.get().header;
  ASSERT_TRUE(one.contains("result")) << one.dump();
  EXPECT_EQ(one["result"]["executed"], 1);
  EXPECT_EQ(clicks_on_notes(since), 1);
  epoch = epoch_of(one);

  since = next_event();
  auto second = std::async(std::launch::async, [&, x = x, y = y] {
    return batch(notes.target, epoch, json::array({click(x, y), wait(20000), click(x, y)}), NOTHING);
  });
  bool clicked = false;
  for (int i = 0; i < 4000 && !clicked; ++i) {
    clicked = clicks_on_notes(since) == 1;
    if (!clicked) std::this_thread::sleep_for(5ms);
  }
  EXPECT_TRUE(clicked) << "the first click never reached Notes";
  EXPECT_EQ(test::ask(socket_, "stop")["result"], (json{{"inFlight", true}}));
  ASSERT_TRUE(answered(second)) << "the stopped batch never answered";
  const auto two = second.get().header;
  ASSERT_TRUE(two.contains("error")) << two.dump();
  EXPECT_EQ(two["error"]["code"], "stopped");
  EXPECT_EQ(two["error"]["index"], 1);
  EXPECT_EQ(two["error"]["executed"], 1);
  EXPECT_EQ(clicks_on_notes(since), 1);
}

// A key on a hung TextEdit behind Safari: making its window key registers for two of the
// application's notifications, messages a hung application never answers, each of which would
// wait out the platform's long default. They give up within a few hundred ms, and a stop sent
// while the batch runs ends it at once.
TEST_F(RunActionsSocket, AStopEndsAKeyBatchOnAHungBackgroundApplication) {
  const auto edit = window("Untitled");
  const auto epoch = observe(edit.target);
  const auto text = text_of(edit);
  control_->ok({{"op", "app"}, {"bundle_id", "com.apple.TextEdit"}, {"accessibility", "hung"}});
  const auto since = next_event();
  auto running = std::async(std::launch::async, [&] {
    return batch(edit.target, epoch, json::array({{{"type", "key"}, {"keys", {"a"}}}}), NOTHING);
  });
  // Sent while the batch reads and registers: left alone, it gives up after about 600 ms.
  std::this_thread::sleep_for(300ms);
  const auto stop = test::ask(socket_, "stop")["result"];
  // Loosely: a registration left to the long default once held the batch for 5.6 s.
  ASSERT_EQ(running.wait_for(3s), std::future_status::ready) << "the batch did not end soon after the stop";
  const auto a = running.get().header;
  control_->ok({{"op", "app"}, {"bundle_id", "com.apple.TextEdit"}, {"accessibility", "normal"}});
  // The batch may have given up on its own just before the stop came.
  if (stop["inFlight"] == true) {
    EXPECT_EQ(a["error"]["code"], "stopped") << a.dump();
  } else {
    EXPECT_EQ(a["error"]["code"], "no_window") << a.dump();
  }
  EXPECT_EQ(a["error"]["executed"], 0) << a.dump();
  for (const auto& e : events_since(since)) {
    EXPECT_NE(e["type"], 10) << "no key went out: " << e.dump();
    EXPECT_NE(e["route"], "hid") << e.dump();
  }
  EXPECT_EQ(text_of(edit), text);
}

}  // namespace
