// A fixture base for tests on a small simulated desktop: a manual clock, the world of a scene, and
// the count of element handles alive, which every test must leave as it found it.
#pragma once

#include <gtest/gtest.h>

#include <chrono>
#include <cstdint>
#include <memory>

#include "platform/ax.h"
#include "platform/clock.h"
#include "platform/scene.h"
#include "platform/world.h"

namespace testing_support {

class SimScene : public ::testing::Test {
 protected:
  // Installs the manual clock and the world of `scene` (`name` labels its faults), then counts
  // the element handles alive.
  void open_scene(const char* scene, const char* name) {
    using namespace std::chrono_literals;
    clock_ = platform::clock::install_manual(platform::clock::Instant{} + 1h);
    auto world = platform::scene::parse(scene, name);
    ASSERT_TRUE(world) << world.error();
    platform::world::install(std::move(*world));
    handles_ = platform::sim::ax::live_elements();
  }
  // The world may hold handles of its own (a knob's value), so it goes before the count.
  void close_scene() {
    platform::world::reset();
    EXPECT_EQ(platform::sim::ax::live_elements(), handles_) << "element handles left alive";
    platform::clock::uninstall_manual();
  }

  std::shared_ptr<platform::clock::Manual> clock_;
  std::int64_t handles_ = 0;
};

}  // namespace testing_support
