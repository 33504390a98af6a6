// Serial queues on a thread each, and the global utility queue's delayed work on one timer
// thread that waits on platform::clock.
#include "platform/dispatch.h"

#include <condition_variable>
#include <cstdio>
#include <deque>
#include <exception>
#include <map>
#include <mutex>
#include <thread>
#include <utility>

namespace platform::dispatch {
namespace {

// What a block throws is written to standard error and does not end the queue.
void run_block(Block& block) {
  try {
    block();
  } catch (const std::exception& e) {
    std::fprintf(stderr, "dispatch: a block threw: %s\n", e.what());
  } catch (...) {
    std::fprintf(stderr, "dispatch: a block threw\n");
  }
}

struct SerialState {
  std::mutex mutex;
  std::condition_variable cv;
  std::deque<Block> blocks;
  bool closed = false;
};

void serve(std::shared_ptr<SerialState> state) {
  for (;;) {
    Block block;
    {
      std::unique_lock lock(state->mutex);
      state->cv.wait(lock, [&] { return state->closed || !state->blocks.empty(); });
      if (state->blocks.empty()) return;  // closed and drained
      block = std::move(state->blocks.front());
      state->blocks.pop_front();
    }
    run_block(block);
  }
}

class SerialQueue final : public Queue {
 public:
  explicit SerialQueue(std::string label) : label_(std::move(label)), state_(std::make_shared<SerialState>()) {
    // Detached: a queue dropped from one of its own blocks must not join itself.
    std::thread(serve, state_).detach();
  }
  ~SerialQueue() override {
    {
      std::lock_guard lock(state_->mutex);
      state_->closed = true;
    }
    state_->cv.notify_all();
  }
  void async(Block block) override {
    {
      std::lock_guard lock(state_->mutex);
      state_->blocks.push_back(std::move(block));
    }
    state_->cv.notify_all();
  }
  const std::string& label() const override { return label_; }

 private:
  std::string label_;
  std::shared_ptr<SerialState> state_;
};

struct Timers {
  std::mutex mutex;
  std::condition_variable_any cv;
  std::multimap<clock::Instant, Block> due;
  bool started = false;
};

Timers& timers() {
  static auto* t = new Timers;  // never destroyed: its thread runs until the process ends
  return *t;
}

void run_timers() {
  auto& t = timers();
  std::unique_lock lock(t.mutex);
  for (;;) {
    if (t.due.empty()) {
      t.cv.wait(lock);
      continue;
    }
    const auto first = t.due.begin()->first;
    if (clock::now() < first) {
      clock::wait_until(t.cv, lock, first);
      continue;
    }
    auto block = std::move(t.due.begin()->second);
    t.due.erase(t.due.begin());
    lock.unlock();
    run_block(block);
    lock.lock();
  }
}

}  // namespace

std::shared_ptr<Queue> queue_create(std::string label) { return std::make_shared<SerialQueue>(std::move(label)); }

void after(clock::Duration delay, Block block) {
  auto& t = timers();
  {
    std::lock_guard lock(t.mutex);
    t.due.emplace(clock::now() + delay, std::move(block));
    if (!t.started) {
      t.started = true;
      std::thread(run_timers).detach();
    }
  }
  t.cv.notify_all();
}

}  // namespace platform::dispatch
