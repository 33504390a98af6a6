// The agent cursor's 8 ms tick with four shown overlays animating (paths, pulses, spinners, a
// label change every 10th tick), against one copy of the default desktop's window list in the
// same run: the copy that every tracking tick pays for each overlay. A tick that does not track
// should cost less than one copy; six ticks (one of them tracking) should average under 0.4 ms.
#include <benchmark/benchmark.h>

#include <array>
#include <chrono>

#include "macos/input/records.h"
#include "macos/presence/cursor_overlay.h"
#include "model/target.h"
#include "platform/clock.h"
#include "platform/window_server.h"
#include "platform/world.h"
#include "ratio.h"

namespace {

using namespace std::chrono_literals;
namespace cur = macos::cursor;
namespace world = platform::world;

// Four windows of the default desktop, moved apart so that each is topmost in its quarter.
constexpr std::array<std::pair<std::uint32_t, platform::Rect>, 4> QUARTERS{{
    {1002, {0, 24, 700, 400}},
    {1003, {720, 24, 700, 400}},
    {1004, {0, 430, 700, 390}},
    {1005, {720, 430, 700, 390}},
}};

nlohmann::json target_of(std::uint32_t number) {
  return world::read([&](const world::World& w) {
    const auto* win = world::find_window(w, number);
    const auto* p = world::find_process(w, win->owner);
    return model::to_json(model::Target{win->owner, p->started_ms, win->number,
                                        {win->bounds.x, win->bounds.y, win->bounds.width, win->bounds.height}});
  });
}

// The desktop, the clock and four overlays, driven like four agents' batches.
class Scene {
 public:
  Scene() {
    clock_ = platform::clock::install_manual(platform::clock::Instant{} + 1h);
    world::reset();
    world::change([](world::World& w) {
      for (const auto& [number, bounds] : QUARTERS) world::set_bounds(w, number, bounds);
    });
    std::vector<cur::Message> start;
    for (std::size_t i = 0; i < QUARTERS.size(); ++i) {
      targets_[i] = target_of(QUARTERS[i].first);
      start.push_back({name(i), cur::Track{targets_[i], macos::input::STOPS.load()}});
      start.push_back({name(i), cur::Label{"Clicking Save"}});
    }
    overlays_.drain(std::move(start));
    for (int i = 0; i < 60; ++i) tick();
  }
  ~Scene() {
    overlays_.overlays.clear();
    world::reset();
    platform::clock::uninstall_manual();
  }

  // One timer tick with the commands four busy agents would send around it.
  void tick() {
    ++count_;
    std::vector<cur::Message> messages;
    for (std::size_t i = 0; i < QUARTERS.size(); ++i) {
      const auto& r = QUARTERS[i].second;
      if ((count_ + i * 7) % 30 == 0) {
        const double f = (count_ / 30) % 2 ? 0.25 : 0.75;
        messages.push_back({name(i), cur::Point{cur::Anchor::Window, targets_[i], r.x + f * r.width, r.y + f * r.height}});
      }
      if ((count_ + i * 5) % 45 == 0) messages.push_back({name(i), cur::Pulse{}});
      if (count_ % 10 == 0) {
        std::optional<std::string> label;
        if ((count_ / 10) % 3 == 1) label = "Typing hello";
        if ((count_ / 10) % 3 == 2) label = "Pressing \u2318C";
        messages.push_back({name(i), cur::Label{label}});
      }
    }
    clock_->advance(8ms);
    if (!messages.empty()) overlays_.drain(std::move(messages));
    overlays_.check_appearance();
    overlays_.step();
  }

  // Moves the counter past the multiples of 6, so that the next tick does not track.
  void skip_tracking() {
    if ((overlays_.tick + 1) % 6 == 0) ++overlays_.tick;
  }

 private:
  static std::string name(std::size_t i) { return std::string(1, static_cast<char>('A' + i)); }

  std::shared_ptr<platform::clock::Manual> clock_;
  cur::Overlays overlays_;
  std::array<nlohmann::json, 4> targets_;
  std::uint64_t count_ = 0;
};

void copy_window_list(benchmark::State& state) {
  Scene scene;
  for (auto _ : state) {
    auto list = platform::window_server::window_list_entries(platform::window_server::ListOption::OnScreenOnly);
    benchmark::DoNotOptimize(list);
  }
}
BENCHMARK(copy_window_list);

void tick_without_tracking(benchmark::State& state) {
  Scene scene;
  for (auto _ : state) {
    scene.skip_tracking();
    scene.tick();
  }
}
BENCHMARK(tick_without_tracking);

void six_ticks(benchmark::State& state) {
  Scene scene;
  for (auto _ : state) {
    for (int i = 0; i < 6; ++i) scene.tick();
  }
}
BENCHMARK(six_ticks);

}  // namespace

int main(int argc, char** argv) {
  return bench_ratio::run(argc, argv, {{"tick_without_tracking", "copy_window_list"}, {"six_ticks", "copy_window_list"}});
}
