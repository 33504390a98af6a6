// A paste into a background window through input::run on the default desktop: the text reaches
// Notes as one Command-V to its process, and the person's clipboard is theirs again afterwards.
#include <gtest/gtest.h>

#include <chrono>
#include <future>
#include <string>
#include <thread>
#include <vector>

#include <nlohmann/json.hpp>

#include "actions/plan.h"
#include "macos/input/records.h"
#include "macos/input/runner.h"
#include "macos/input/tap.h"
#include "macos/presence/cursor.h"
#include "platform/run_loop.h"
#include "platform/scene.h"
#include "platform/sim_control.h"
#include "platform/world.h"
#include "support/input_records.h"
#include "support/sim_scene.h"

namespace {

using namespace std::chrono_literals;
using nlohmann::json;
namespace input = macos::input;
namespace world = platform::world;
using actions::Plan;

json control(const json& op) {
  auto answer = json::parse(platform::sim::control::answer(op.dump()));
  EXPECT_TRUE(answer.contains("ok")) << op.dump() << ": " << answer.dump();
  return answer.value("ok", json());
}

json person_things() {
  const auto w = control({{"op", "world"}});
  return {w["pointer"], w["front"], w["key_window"], w["held"]};
}

json text_area(const json& node) {
  if (node.value("role", "") == "AXTextArea") return node;
  for (const auto& child : node.value("children", json::array()))
    if (auto found = text_area(child); !found.is_null()) return found;
  return nullptr;
}

class PasteBatch : public testing_support::SimScene {
 protected:
  void SetUp() override {
    open_scene(std::string(platform::scene::default_text()).c_str(), "default");
    macos::cursor::install();
    (void)macos::cursor::drain();
    if (!input::TAP_INSTALLED.load()) {
      ASSERT_TRUE(input::install_tap());
    }
    testing_support::clear_input_records();
    input::seams() = input::default_seams();
  }
  void TearDown() override { close_scene(); }

  model::Target window(std::string_view title) {
    return world::read([&](const world::World& w) {
      for (const auto& win : w.windows) {
        if (win.title != title) continue;
        const auto* p = world::find_process(w, win.owner);
        return model::Target{win.owner, p->started_ms, win.number,
                             {win.bounds.x, win.bounds.y, win.bounds.width, win.bounds.height}};
      }
      ADD_FAILURE() << "no window " << title;
      return model::Target{};
    });
  }

  // Runs `job` on another thread while this one serves the main run loop and moves the manual
  // clock whenever something waits on it.
  template <typename F>
  auto aside(F job) {
    auto done = std::async(std::launch::async, std::move(job));
    const auto bound = std::chrono::steady_clock::now() + 60s;
    while (done.wait_for(0ms) != std::future_status::ready) {
      if (std::chrono::steady_clock::now() > bound) {
        ADD_FAILURE() << "the batch did not end";
        input::stop();
        break;
      }
      platform::RunLoop::current().run_in_mode(platform::DEFAULT_MODE, 0, false);
      std::this_thread::sleep_for(200us);
      if (clock_->waiters() > 0) clock_->advance(1ms);
    }
    return done.get();
  }

  Result<input::Ran> run(model::Surface surface, std::vector<Plan> steps) {
    input::Request r;
    r.surface = std::move(surface);
    r.steps = std::move(steps);
    r.stop_generation = input::STOPS.load();
    return aside([r = std::move(r)]() mutable { return input::run(std::move(r)); });
  }
};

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

  const auto area = text_area(control({{"op", "tree"}, {"window", notes.window_id}}));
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

}  // namespace
