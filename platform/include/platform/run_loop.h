// Run loops in the manner of the host platform: one per thread, created on first use, run in a
// named mode; sources and timers are served only while their thread runs its loop in a mode
// they were added to. The main thread's loop also serves the main queue.
#pragma once

#include <chrono>
#include <functional>
#include <memory>
#include <string>
#include <string_view>

#include "platform/clock.h"

namespace platform {

// Mode names stay the platform's own strings.
inline constexpr std::string_view DEFAULT_MODE = "kCFRunLoopDefaultMode";
// Adding to the common modes adds to every mode marked common (the default mode among them).
inline constexpr std::string_view COMMON_MODES = "kCFRunLoopCommonModes";

// Outcome of one run_in_mode call, as the platform reports it.
enum class RunResult {
  Finished,       // the mode has no sources, timers or blocks (the main loop in a common mode
                  // always has the main queue, so it never finishes)
  Stopped,        // stop() was called
  TimedOut,       // the time given ran out
  HandledSource,  // a source, block or main-queue job was handled and the caller asked to
                  // return after one
};

// A version-0 source: signalled from any thread, its perform callback runs on the loop's thread.
class Source {
 public:
  virtual ~Source() = default;
  // Marks the source ready; the owner then wakes the loop (RunLoop::wake_up) so it notices.
  // Here signalling also wakes the loops the source is in, so a forgotten wake-up loses nothing.
  virtual void signal() = 0;
  // After invalidation the source is removed from every loop and never performs again.
  virtual void invalidate() = 0;
  virtual bool valid() const = 0;
};

// A timer firing on the platform clock; repeating timers reschedule by their interval (fires
// missed while the loop was busy or not running are skipped, not bunched); a one-shot timer
// invalidates itself when it fires.
class Timer {
 public:
  virtual ~Timer() = default;
  virtual void invalidate() = 0;
  virtual bool valid() const = 0;
};

// nullptr when the source cannot be created (fault "make_source").
std::shared_ptr<Source> make_source(std::function<void()> perform);
// interval <= 0 makes a one-shot timer; the first fire is one interval from now (or `first`).
std::shared_ptr<Timer> make_timer(std::chrono::nanoseconds interval, std::function<void()> fire,
                                  bool repeats = true);
// The same with the first fire at `first` on platform::clock.
std::shared_ptr<Timer> make_timer_at(clock::Instant first, std::chrono::nanoseconds interval,
                                     std::function<void()> fire, bool repeats = true);

// A thread's loop lives as long as its thread; the main loop as long as the process. Hold a
// reference to another thread's loop only while that thread runs.
class RunLoop {
 public:
  virtual ~RunLoop() = default;

  // The calling thread's loop, created on first use.
  static RunLoop& current();
  // The process main thread's loop, or nullptr when the platform has none to give (fault
  // "main_run_loop", see platform/faults.h).
  static RunLoop* main();

  virtual void add_source(const std::shared_ptr<Source>& source, std::string_view mode) = 0;
  virtual void remove_source(const std::shared_ptr<Source>& source, std::string_view mode) = 0;
  virtual void add_timer(const std::shared_ptr<Timer>& timer, std::string_view mode) = 0;
  virtual void remove_timer(const std::shared_ptr<Timer>& timer, std::string_view mode) = 0;
  // Marks a private mode as one of the common modes.
  virtual void add_common_mode(std::string_view mode) = 0;
  // Thread-safe: runs `block` once on the loop's thread, in order with other blocks, at the next
  // pass in `mode` (COMMON_MODES: any common mode). A pending block keeps its mode from being
  // empty and counts as a handled source. This is how the platform delivers callbacks to a
  // thread only while it runs its loop in a matching mode.
  virtual void perform(std::string_view mode, std::function<void()> block) = 0;

  // Runs in the default mode until stop(), or until the mode has nothing left to serve.
  virtual void run() = 0;
  // Runs once in `mode` for at most `seconds` (0: one pass without waiting). Must be called on
  // the loop's own thread; from another thread it returns Finished without running. Callbacks
  // run with nothing locked and may run the loop again (nested); what a callback throws is
  // written to standard error and does not escape the loop.
  virtual RunResult run_in_mode(std::string_view mode, double seconds, bool return_after_source_handled) = 0;
  // Thread-safe: makes the innermost running run()/run_in_mode return. A stop while none runs
  // ends the next run at once, so a stop racing the start of a run is never lost.
  virtual void stop() = 0;
  // Thread-safe: makes a waiting loop look at its sources again.
  virtual void wake_up() = 0;
  virtual bool is_waiting() const = 0;
};

// The process's main thread (on Linux, the thread whose id equals the process id).
bool is_main_thread();

// The main dispatch queue: jobs run FIFO, one at a time, by the main run loop while it runs in
// the default mode or a common mode.
namespace main_queue {
void post(std::function<void()> job);
}

}  // namespace platform
