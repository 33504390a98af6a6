// A batch aimed at the window titled X of the simulated desktop: the control socket answered in
// process, a window's target by its title, a batch addressed to it as the runner addresses one, and
// a fixture that runs whole batches on another thread while the test's (the main) thread serves
// the main run loop and the session tap.
#pragma once

#include <gtest/gtest.h>

#include <chrono>
#include <cstdint>
#include <functional>
#include <future>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <utility>
#include <vector>

#include <nlohmann/json.hpp>

#include "actions/plan.h"
#include "macos/input/records.h"
#include "macos/input/runner.h"
#include "macos/input/tap.h"
#include "macos/presence/cursor.h"
#include "model/target.h"
#include "platform/clock.h"
#include "platform/run_loop.h"
#include "platform/scene.h"
#include "platform/sim_control.h"
#include "platform/world.h"
#include "support/input_records.h"
#include "support/sim_scene.h"
#include "support/sim_tree.h"

namespace testing_support {

// The control socket's whole answer to `op`.
inline nlohmann::json ask(const nlohmann::json& op) {
  return nlohmann::json::parse(platform::sim::control::answer(op.dump()));
}

// What the control socket answers `op` with; a refusal fails the test.
inline nlohmann::json control(const nlohmann::json& op) {
  auto answer = ask(op);
  EXPECT_TRUE(answer.contains("ok")) << op.dump() << ": " << answer.dump();
  return answer.value("ok", nlohmann::json());
}

// What a window batch must leave as it found it: the pointer, the front application, the key window
// and what is held.
inline nlohmann::json person_things() {
  const auto w = control({{"op", "world"}});
  return {w["pointer"], w["front"], w["key_window"], w["held"]};
}

// The event log's next sequence number, and what reached applications and the screen since one.
inline std::uint64_t next_event() { return control({{"op", "events"}, {"since", 0}})["next"].get<std::uint64_t>(); }
inline nlohmann::json events_since(std::uint64_t since) {
  return control({{"op", "events"}, {"since", since}})["events"];
}

// A key event of the event log as "down:text" or "up:text" when it carries text, else as
// "down#code/flags", "up#code/flags" or "flags#code/flags".
inline std::string key_event(const nlohmann::json& e) {
  const int type = e["type"].get<int>();
  const std::string dir = type == 10 ? "down" : type == 11 ? "up" : "flags";
  if (e.contains("text") && !e["text"].get<std::string>().empty()) return dir + ":" + e["text"].get<std::string>();
  return dir + "#" + std::to_string(e["key_code"].get<int>()) + "/" + std::to_string(e.value("flags", std::uint64_t{0}));
}

// The target of the window titled `title` as it stands now; pid 0 when there is none.
inline model::Target window_titled(std::string_view title) {
  return platform::world::read([&](const platform::world::World& w) {
    for (const auto& win : w.windows) {
      if (win.title != title) continue;
      const auto* p = platform::world::find_process(w, win.owner);
      return model::Target{win.owner, p->started_ms, win.number,
                           {win.bounds.x, win.bounds.y, win.bounds.width, win.bounds.height}};
    }
    return model::Target{};
  });
}

// The person's key repeat rates, as the runner reads them from a Mac left at its defaults.
struct RepeatRates {
  platform::clock::Duration initial = std::chrono::milliseconds(500);
  platform::clock::Duration repeat = std::chrono::milliseconds(83);
};

// Addresses `batch` to the window as the runner does before the first step: its surface, frame,
// guard and stop generation, and the repeat rates unless none are given.
inline void address(macos::input::Batch& batch, const model::Target& target,
                    std::optional<RepeatRates> rates = RepeatRates{}) {
  namespace in = macos::input;
  batch.surface = model::Surface::window(target);
  batch.frame = target.bounds;
  batch.guard.put(in::GuardRecord{in::Guard::make(target.pid, target.window_id, std::nullopt), target.pid,
                                  target.window_id});
  batch.stop_generation = in::STOPS.load();
  if (rates) {
    batch.initial_repeat = rates->initial;
    batch.repeat = rates->repeat;
  }
}

// The steps of a batch on Notes's window of the default desktop, taken one by one on the manual
// clock without the runner.
class NotesBatch : public ::testing::Test {
 protected:
  void SetUp() override {
    platform::world::reset();
    clock_ = platform::clock::install_manual(platform::clock::Instant{} + std::chrono::hours(1));
  }
  void TearDown() override {
    platform::clock::uninstall_manual();
    platform::world::reset();
  }

  // Addresses `batch` to Notes's window.
  void address_notes(macos::input::Batch& batch, RepeatRates rates = {}) {
    const auto notes = window_titled("Notes");
    ASSERT_NE(notes.pid, 0);
    address(batch, notes, rates);
  }

  std::shared_ptr<platform::clock::Manual> clock_;
};

// Whole batches on the default desktop, with the agent cursor, the session tap and the real step
// dispatch; the input records start cleared.
class WindowBatches : public SimScene {
 protected:
  void SetUp() override {
    open_scene(std::string(platform::scene::default_text()).c_str(), "default");
    macos::cursor::install();
    (void)macos::cursor::drain();
    if (!macos::input::TAP_INSTALLED.load()) {
      ASSERT_TRUE(macos::input::install_tap());
    }
    clear_input_records();
    macos::input::seams() = macos::input::default_seams();
  }
  void TearDown() override {
    macos::input::seams() = macos::input::default_seams();
    close_scene();
  }

  // The target of the window titled `title`; its absence fails the test.
  model::Target window(std::string_view title) {
    auto target = window_titled(title);
    if (target.pid == 0) ADD_FAILURE() << "no window " << title;
    return target;
  }

  // Runs `job` on another thread while this one serves the main run loop (unless `serve_main` is
  // off), calls `meanwhile` on every turn and, while `tick` is on and `hold` does not hold it, moves
  // the manual clock by `tick_by` whenever something waits on it, `on_wait` first. A job that has not ended within a
  // minute fails the test, and a batch is stopped.
  template <typename F>
  auto aside(F job, const std::function<void()>& meanwhile = {}) {
    auto done = std::async(std::launch::async, std::move(job));
    const auto bound = std::chrono::steady_clock::now() + std::chrono::seconds(60);
    bool stopped = false;
    // A thread that asked the main thread for something waits on the clock for the answer. Time
    // stands still once it is answered until a waiting thread has run again: a loaded machine may
    // hold that thread back for many turns, and a wait of microseconds must not count as tens of
    // milliseconds. Bounded in real time, for a job that nobody waits for.
    std::optional<std::pair<std::uint64_t, std::chrono::steady_clock::time_point>> answered;
    const auto held = [&] {
      if (answered && clock_->waits_ended() == answered->first && std::chrono::steady_clock::now() < answered->second)
        return true;
      answered.reset();
      return false;
    };
    while (done.wait_for(std::chrono::milliseconds(0)) != std::future_status::ready) {
      if (!stopped && std::chrono::steady_clock::now() > bound) {
        ADD_FAILURE() << "the batch did not end";
        macos::input::stop();
        stopped = true;
      }
      if (serve_main && platform::RunLoop::current().run_in_mode(platform::DEFAULT_MODE, 0, true) ==
                            platform::RunResult::HandledSource) {
        answered.emplace(clock_->waits_ended(), std::chrono::steady_clock::now() + std::chrono::milliseconds(100));
      }
      if (meanwhile) meanwhile();
      std::this_thread::sleep_for(std::chrono::microseconds(200));
      if (tick && clock_->waiters() > 0 && !held() && !(hold && hold())) {
        if (on_wait) on_wait();
        clock_->advance(tick_by);
      }
    }
    return done.get();
  }

  static macos::input::Request request(model::Surface surface, std::vector<actions::Plan> steps) {
    macos::input::Request r;
    r.surface = std::move(surface);
    r.steps = std::move(steps);
    r.stop_generation = macos::input::STOPS.load();
    return r;
  }
  // Runs the batch aside.
  Result<macos::input::Ran> run(macos::input::Request r, const std::function<void()>& meanwhile = {}) {
    return aside([r = std::move(r)]() mutable { return macos::input::run(std::move(r)); }, meanwhile);
  }
  Result<macos::input::Ran> run(model::Surface surface, std::vector<actions::Plan> steps,
                                const std::function<void()>& meanwhile = {}) {
    return run(request(std::move(surface), std::move(steps)), meanwhile);
  }

  // The person's own steps wait for the session tap, which this thread serves meanwhile.
  void as_person(const nlohmann::json& steps) {
    aside([&] { return control({{"op", "person"}, {"do", steps}}); });
  }

  // Off: the main thread never answers, as when it is stalled.
  bool serve_main = true;
  // Off: the clock stands still, so the agent cursor's timer never drains the commands a test reads.
  bool tick = true;
  platform::clock::Duration tick_by = std::chrono::milliseconds(1);
  std::function<void()> on_wait;
  // While it answers true the clock stands still, as a test needs when a simulated application's
  // own timed work is due but a loaded machine has not run it yet; the test bounds it itself.
  std::function<bool()> hold;
};

}  // namespace testing_support
