// The session event tap's cost: the person's mouse moves and clicks on the default desktop, posted on
// the HID route and seen by a tap with the server's callback (the person-input records of a running
// window batch), against the same events seen by a tap whose callback does nothing, in the same run.
// Goal: the server's callback keeps at least half the rate (ratio at most 2.00x).
#include <benchmark/benchmark.h>

#include <cstdint>
#include <memory>
#include <vector>

#include "macos/input/records.h"
#include "macos/input/tap.h"
#include "platform/events.h"
#include "platform/run_loop.h"
#include "platform/world.h"
#include "ratio.h"

namespace {

namespace events = platform::events;

// A stroke of the person's: moves across a window, then a press and a release in it. Each event
// names the window under the pointer, as the person's own input does.
std::vector<events::EventRef> stroke(std::uint32_t window) {
  std::vector<events::EventRef> out;
  for (int i = 0; i < 8; ++i) {
    out.push_back(events::create_mouse(nullptr, events::type::MOUSE_MOVED, {300.0 + i * 10, 400.0 + i * 5},
                                       events::MouseButton::Left));
  }
  out.push_back(events::create_mouse(nullptr, events::type::LEFT_MOUSE_DOWN, {380, 440}, events::MouseButton::Left));
  out.push_back(events::create_mouse(nullptr, events::type::LEFT_MOUSE_UP, {380, 440}, events::MouseButton::Left));
  for (auto& e : out) {
    events::set_integer_field(*e, events::field::WINDOW_UNDER_POINTER, window);
    events::set_integer_field(*e, events::field::WINDOW_UNDER_POINTER_THAT_CAN_HANDLE, window);
  }
  return out;
}

// Posts the stroke as the person and serves the main loop until the tap has seen every event.
void run(benchmark::State& state, events::TapCallback callback) {
  platform::world::reset();
  // As during a window batch on the window under the stroke: the callback's full path.
  const auto target = platform::world::read([](const platform::world::World& w) {
    for (const auto& win : w.windows) {
      if (win.layer == 0 && win.bounds.x <= 380 && win.bounds.y <= 440 && win.bounds.x + win.bounds.width > 380 &&
          win.bounds.y + win.bounds.height > 440)
        return std::pair{win.owner, win.number};
    }
    return std::pair{pid_t{0}, std::uint32_t{0}};
  });
  macos::input::TARGET_PID = target.first;
  macos::input::TARGET_WINDOW = target.second;
  macos::input::WATCHING = true;

  auto tap = events::create_listen_only_session_tap(macos::input::TAP_MASK, std::move(callback));
  auto* main = platform::RunLoop::main();
  if (!tap || !tap->source() || main == nullptr) {
    state.SkipWithError("no session tap");
    return;
  }
  main->add_source(tap->source(), platform::DEFAULT_MODE);
  tap->enable(true);
  const auto events = stroke(target.second);
  for (auto _ : state) {
    const auto seen = platform::sim::events::tap_callbacks() + events.size();
    for (const auto& e : events) platform::sim::events::post_from(0, *e);
    while (platform::sim::events::tap_callbacks() < seen) main->run_in_mode(platform::DEFAULT_MODE, 0, true);
    macos::input::PERSON_EVENT = 0;
  }
  tap->enable(false);
  tap->source()->invalidate();
  macos::input::WATCHING = false;
  macos::input::TARGET_PID = 0;
  state.SetItemsProcessed(state.iterations() * static_cast<std::int64_t>(events.size()));
}

void person_stroke_server_callback(benchmark::State& state) {
  run(state, [](events::EventType type, const events::Event& event) {
    macos::input::observe_session_event(type, event);
  });
}
BENCHMARK(person_stroke_server_callback);

void person_stroke_empty_callback(benchmark::State& state) {
  run(state, [](events::EventType, const events::Event&) {});
}
BENCHMARK(person_stroke_empty_callback);

}  // namespace

int main(int argc, char** argv) {
  return bench_ratio::run(argc, argv, {{"person_stroke_server_callback", "person_stroke_empty_callback"}});
}
