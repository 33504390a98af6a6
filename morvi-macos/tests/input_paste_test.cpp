// A paste into a background window through input::run on the default desktop: the text reaches
// Notes as one Command-V to its process, and the person's clipboard is theirs again afterwards, also
// when a stop comes before the application has read the clipboard.
#include <gtest/gtest.h>

#include <chrono>
#include <optional>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "actions/plan.h"
#include "macos/input/records.h"
#include "macos/input/runner.h"
#include "platform/clock.h"
#include "support/window_batch.h"

namespace {

using namespace std::chrono_literals;
using nlohmann::json;
namespace input = macos::input;
using actions::Plan;
using namespace testing_support;

class PasteBatch : public WindowBatches {};

TEST_F(PasteBatch, AClickAndAPasteIntoBackgroundNotesGiveThePersonTheirClipboardBack) {
  aside([] { return control({{"op", "person"}, {"do", json::array({{{"activate", "com.apple.finder"}}})}}); });
  const auto copied = control({{"op", "clipboard"}, {"text", "the person's own text"}})["change_count"].get<std::int64_t>();
  const auto notes = window("Notes");
  const auto before = person_things();
  const auto since = control({{"op", "events"}, {"since", 0}})["next"];

  // Below the last line of Notes's text area: the caret goes to the end of its text.
  auto ran = run(model::Surface::window(notes),
                 {Plan{Plan::Click{{400, 450, std::nullopt}, actions::Button::Left, 1, 0}}, Plan{Plan::Paste{"pasted ✓"}}});
  ASSERT_TRUE(ran) << ran.error().context;
  EXPECT_EQ(ran->executed, 2u);

  const auto area = find(control({{"op", "tree"}, {"window", notes.window_id}}), "AXTextArea");
  EXPECT_EQ(area.value("value", ""), "Groceries\nMilk\nEggs\nBreadpasted ✓");

  int command_v = 0;
  const auto log = control({{"op", "events"}, {"since", since}});
  for (const auto& e : log["events"]) {
    if (e["route"] == "ax") continue;
    EXPECT_EQ(e["route"], "pid") << e.dump();
    EXPECT_EQ(e["pid"], notes.pid) << e.dump();
    EXPECT_EQ(e.value("text", ""), "") << "no event carries the text: " << e.dump();
    if (e.value("type", 0) == 10) {
      EXPECT_EQ(e["key_code"], 9) << e.dump();
      EXPECT_EQ(e["flags"].get<std::uint64_t>() & 0x100000u, 0x100000u) << "with Command: " << e.dump();
      ++command_v;
    }
  }
  EXPECT_EQ(command_v, 1);

  const auto clipboard = control({{"op", "world"}})["clipboard"];
  EXPECT_EQ(clipboard["text"], "the person's own text");
  EXPECT_GT(clipboard["change_count"].get<std::int64_t>(), copied);
  clock_->advance(2s);
  EXPECT_EQ(control({{"op", "world"}})["clipboard"], clipboard) << "nothing writes to the clipboard after the reply";
  EXPECT_EQ(person_things(), before);
}

// TextEdit reads the clipboard 150 ms after Command-V. A stop before then must not give the person's
// clipboard back early, or TextEdit pastes the person's own text into the agent's document: the
// wait after Command-V runs on, the clipboard comes back after it and the batch answers the stop.
TEST_F(PasteBatch, AStopBeforeTheApplicationReadTheClipboardNeverPastesThePersonsText) {
  const std::string secret = "the person's secret";
  const std::string pasted = "pasted by the agent";
  const auto edit = window("Untitled");
  control({{"op", "app"}, {"bundle_id", "com.apple.TextEdit"}, {"paste_ms", 150}});
  as_person(json::array({{{"activate", "com.apple.Safari"}}}));
  const auto text = [&] {
    return find(control({{"op", "tree"}, {"window", edit.window_id}}), "AXTextArea").value("value", "");
  };
  for (const int stop_ms : {60, 100, 140}) {
    SCOPED_TRACE(stop_ms);
    control({{"op", "clipboard"}, {"text", secret}});
    const auto before = person_things();
    const auto text_before = text();
    const auto since = next_event();
    // TextEdit's read comes 150 ms after V went down on the test's clock. A loaded machine may run
    // it late, and the clock must not run on meanwhile: that would make TextEdit slower than the
    // paste's wait, which no wait can cover.
    std::optional<platform::clock::Instant> command_v;
    std::optional<std::chrono::steady_clock::time_point> held_since;
    hold = [&] {
      if (!command_v) {
        for (const auto& e : events_since(since))
          if (e.value("type", 0) == 10 && e.value("key_code", 0) == 9) command_v = platform::clock::now();
        return false;
      }
      if (platform::clock::now() - *command_v < 150ms || text() != text_before) return false;
      if (!held_since) held_since = std::chrono::steady_clock::now();
      return std::chrono::steady_clock::now() - *held_since < 5s;
    };
    const auto start = platform::clock::now();
    bool stopped = false;
    // Command-V goes down about 10 ms into the batch; on a loaded machine the stop waits for it.
    auto ran = run(model::Surface::window(edit), {Plan{Plan::Paste{pasted}}}, [&] {
      if (stopped || !command_v || platform::clock::now() - start < std::chrono::milliseconds(stop_ms)) return;
      stopped = true;
      input::stop();
    });
    hold = {};
    ASSERT_TRUE(stopped);
    ASSERT_TRUE(command_v) << "Command-V went down";
    ASSERT_FALSE(ran);
    EXPECT_EQ(error::to_string(ran.error()), "Stopped: Stop was acknowledged; no further input is injected");
    ASSERT_TRUE(ran.error().record);
    EXPECT_EQ(ran.error().record->executed, 1u) << "Command-V went down: the text went in";
    // A paste still on its way would land in this second.
    aside([] {
      platform::clock::sleep_for(1s);
      return 0;
    });
    const auto after = text();
    EXPECT_EQ(after.find(secret), std::string::npos) << after;
    EXPECT_EQ(after.size(), text_before.size() + pasted.size()) << "the agent's text went in once: " << after;
    EXPECT_EQ(control({{"op", "world"}})["clipboard"]["text"], secret);
    EXPECT_EQ(person_things(), before);
  }
}

}  // namespace
