// Dispatch queues in the manner of the host platform: serial queues that run their blocks one at
// a time in order on a thread of their own, and delayed work on a global queue of the utility
// class. Delays run on platform::clock, so a test's manual clock moves them.
#pragma once

#include <functional>
#include <memory>
#include <string>

#include "platform/clock.h"

namespace platform::dispatch {

using Block = std::move_only_function<void()>;

// A serial queue. Blocks submitted to it run in order, one at a time, never on the submitting
// thread. Dropping the last reference lets the blocks already queued run to their end.
class Queue {
 public:
  virtual ~Queue() = default;
  virtual void async(Block block) = 0;
  virtual const std::string& label() const = 0;
};

std::shared_ptr<Queue> queue_create(std::string label);

// Runs `block` once on the global utility queue `delay` from now (on platform::clock).
void after(clock::Duration delay, Block block);

}  // namespace platform::dispatch
