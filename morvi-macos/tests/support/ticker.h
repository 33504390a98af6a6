// Advances a manual clock whenever somebody waits on it, so that slow and hung simulated
// applications time out without real waiting. `before_step`, when given, runs before each step:
// a test acts there as an application or the person does while the code under test waits.
#pragma once

#include <atomic>
#include <chrono>
#include <functional>
#include <memory>
#include <thread>

#include "platform/clock.h"

namespace testing_support {

class Ticker {
 public:
  explicit Ticker(std::shared_ptr<platform::clock::Manual> clock,
                  platform::clock::Duration step = std::chrono::milliseconds(10),
                  std::function<void()> before_step = {})
      : thread_([this, clock, step, before_step = std::move(before_step)] {
          using namespace std::chrono_literals;
          while (!stop_) {
            if (clock->waiters() == 0) {
              std::this_thread::sleep_for(20us);
              continue;
            }
            if (before_step) before_step();
            clock->advance(step);
            // Lets the woken waiter run before the next step.
            const auto until = std::chrono::steady_clock::now() + 5ms;
            while (clock->waiters() > 0 && std::chrono::steady_clock::now() < until) std::this_thread::yield();
          }
        }) {}
  Ticker(const Ticker&) = delete;
  Ticker& operator=(const Ticker&) = delete;
  ~Ticker() {
    stop_ = true;
    thread_.join();
  }

 private:
  std::atomic<bool> stop_{false};
  std::thread thread_;
};

}  // namespace testing_support
