#include "platform/run_loop.h"

#include <gtest/gtest.h>

#include <atomic>
#include <map>
#include <mutex>
#include <thread>
#include <vector>

#include "platform/clock.h"
#include "platform/faults.h"
#include "support/spin.h"

namespace platform {
namespace {

using namespace std::chrono_literals;
using testing::spin_until;

constexpr double FOREVER = 1.0e10;

// Runs `body` on a fresh thread (whose loop is not the main loop) and waits for it.
template <typename F>
void on_thread(F body) {
  std::thread t(body);
  t.join();
}

// Empties the main queue between tests: the main loop is shared by the whole program.
void drain_main_queue() {
  ASSERT_TRUE(is_main_thread());
  while (RunLoop::main()->run_in_mode(DEFAULT_MODE, 0, true) == RunResult::HandledSource) {
  }
}

TEST(RunLoopModes, SourcesAreServedOnlyInTheModesTheyWereAddedTo) {
  on_thread([] {
    auto& loop = RunLoop::current();
    std::vector<std::string> performed;
    auto in_default = make_source([&] { performed.push_back("default"); });
    auto in_private = make_source([&] { performed.push_back("private"); });
    auto in_common = make_source([&] { performed.push_back("common"); });
    loop.add_source(in_default, DEFAULT_MODE);
    loop.add_source(in_private, "morvi.private");
    loop.add_source(in_common, COMMON_MODES);
    for (auto& s : {in_default, in_private, in_common}) s->signal();

    // One pass in the default mode: the common modes include it, the private mode does not.
    EXPECT_EQ(loop.run_in_mode(DEFAULT_MODE, 0, false), RunResult::TimedOut);
    EXPECT_EQ(performed, (std::vector<std::string>{"default", "common"}));

    // The private mode is not common, so the common source is not served there.
    in_common->signal();
    performed.clear();
    EXPECT_EQ(loop.run_in_mode("morvi.private", 0, false), RunResult::TimedOut);
    EXPECT_EQ(performed, (std::vector<std::string>{"private"}));

    // Once marked common, the private mode serves the common items as well.
    loop.add_common_mode("morvi.private");
    performed.clear();
    EXPECT_EQ(loop.run_in_mode("morvi.private", 0, false), RunResult::TimedOut);
    EXPECT_EQ(performed, (std::vector<std::string>{"common"}));
  });
}

TEST(RunLoopModes, RunInTheDefaultModeLeavesAPrivateModeSourceAlone) {
  on_thread([] {
    auto& loop = RunLoop::current();
    bool private_ran = false;
    auto in_private = make_source([&] { private_ran = true; });
    auto stopper = make_source([&] { loop.stop(); });
    loop.add_source(in_private, "morvi.wait");
    loop.add_source(stopper, DEFAULT_MODE);
    in_private->signal();
    stopper->signal();
    loop.run();
    EXPECT_FALSE(private_ran);
    EXPECT_EQ(loop.run_in_mode("morvi.wait", FOREVER, true), RunResult::HandledSource);
    EXPECT_TRUE(private_ran);
  });
}

TEST(RunLoopModes, RemovedAndInvalidatedSourcesNeverPerform) {
  on_thread([] {
    auto& loop = RunLoop::current();
    int removed_runs = 0, invalid_runs = 0;
    auto removed = make_source([&] { ++removed_runs; });
    auto invalid = make_source([&] { ++invalid_runs; });
    loop.add_source(removed, "m");
    loop.add_source(invalid, "m");
    loop.add_source(invalid, "n");
    removed->signal();
    invalid->signal();
    loop.remove_source(removed, "m");
    invalid->invalidate();
    EXPECT_FALSE(invalid->valid());
    // Nothing valid is left in either mode.
    EXPECT_EQ(loop.run_in_mode("m", FOREVER, false), RunResult::Finished);
    EXPECT_EQ(loop.run_in_mode("n", FOREVER, false), RunResult::Finished);
    EXPECT_EQ(removed_runs + invalid_runs, 0);
  });
}

TEST(RunLoopModes, BlocksRunOnceInTheirModeInOrder) {
  on_thread([] {
    auto& loop = RunLoop::current();
    std::vector<std::string> ran;
    loop.perform("morvi.blocks", [&] { ran.push_back("p1"); });
    loop.perform(COMMON_MODES, [&] { ran.push_back("common"); });
    loop.perform("morvi.blocks", [&] { ran.push_back("p2"); });
    EXPECT_EQ(loop.run_in_mode(DEFAULT_MODE, FOREVER, true), RunResult::HandledSource);
    EXPECT_EQ(ran, (std::vector<std::string>{"common"}));
    // Pending blocks keep the mode alive; once run, nothing is left.
    EXPECT_EQ(loop.run_in_mode("morvi.blocks", FOREVER, false), RunResult::Finished);
    EXPECT_EQ(ran, (std::vector<std::string>{"common", "p1", "p2"}));
    EXPECT_EQ(loop.run_in_mode("morvi.blocks", FOREVER, false), RunResult::Finished);
  });
}

TEST(RunLoopModes, ABlockFromAnotherThreadWakesTheLoopAndRunsOnIt) {
  std::atomic<RunLoop*> loop{nullptr};
  std::thread::id ran_on;
  RunResult result{};
  std::thread t([&] {
    auto& own = RunLoop::current();
    own.add_source(make_source([] {}), "morvi.deliver");
    loop = &own;
    result = own.run_in_mode("morvi.deliver", FOREVER, true);
  });
  spin_until([&] { return loop.load() && loop.load()->is_waiting(); });
  const auto worker = t.get_id();
  loop.load()->perform("morvi.deliver", [&] { ran_on = std::this_thread::get_id(); });
  t.join();
  EXPECT_EQ(result, RunResult::HandledSource);
  EXPECT_EQ(ran_on, worker);
}

TEST(RunLoopFaults, MainLoopAndSourceCreationCanBeMadeToFail) {
  {
    faults::Scoped no_loop("main_run_loop", faults::Fault::fail(-1));
    faults::Scoped no_source("make_source", faults::Fault::fail(-1));
    EXPECT_EQ(RunLoop::main(), nullptr);
    EXPECT_EQ(make_source([] {}), nullptr);
  }
  EXPECT_NE(RunLoop::main(), nullptr);
  EXPECT_NE(make_source([] {}), nullptr);
}

TEST(RunLoopOutcomes, EachOfTheFourOutcomes) {
  on_thread([] {
    auto& loop = RunLoop::current();
    EXPECT_EQ(loop.run_in_mode("empty", FOREVER, false), RunResult::Finished);

    auto idle = make_source([] {});
    loop.add_source(idle, "busy");
    EXPECT_EQ(loop.run_in_mode("busy", 0, false), RunResult::TimedOut);
    EXPECT_EQ(loop.run_in_mode("busy", 0.001, false), RunResult::TimedOut);

    idle->signal();
    EXPECT_EQ(loop.run_in_mode("busy", FOREVER, true), RunResult::HandledSource);

    // A stop issued before the run is kept for it.
    loop.stop();
    EXPECT_EQ(loop.run_in_mode("busy", FOREVER, false), RunResult::Stopped);
    // ... and consumed by it.
    EXPECT_EQ(loop.run_in_mode("busy", 0, false), RunResult::TimedOut);

    // Handling a source without asking to return keeps the run going until the limit.
    idle->signal();
    EXPECT_EQ(loop.run_in_mode("busy", 0, false), RunResult::TimedOut);
  });
}

TEST(RunLoopOutcomes, RunFromAnotherThreadIsRefused) {
  auto* loop = RunLoop::main();
  ASSERT_NE(loop, nullptr);
  on_thread([&] {
    EXPECT_FALSE(is_main_thread());
    EXPECT_NE(&RunLoop::current(), loop);
    EXPECT_EQ(loop->run_in_mode(DEFAULT_MODE, FOREVER, false), RunResult::Finished);
  });
}

TEST(RunLoopStop, StopFromAnotherThreadEndsAWaitingRun) {
  std::atomic<RunLoop*> loop{nullptr};
  std::atomic<bool> done{false};
  RunResult result{};
  std::thread t([&] {
    auto& own = RunLoop::current();
    own.add_source(make_source([] {}), "wait");
    loop = &own;
    result = own.run_in_mode("wait", FOREVER, false);
    done = true;
  });
  spin_until([&] { return loop.load() && loop.load()->is_waiting(); });
  loop.load()->stop();
  t.join();
  EXPECT_TRUE(done);
  EXPECT_EQ(result, RunResult::Stopped);
}

TEST(RunLoopStop, StopOfTheMainLoopFromAnotherThreadEndsRun) {
  drain_main_queue();
  std::thread stopper([] {
    spin_until([] { return RunLoop::main()->is_waiting(); });
    RunLoop::main()->stop();
  });
  RunLoop::main()->run();  // the main loop always has the main queue, so only stop() ends it
  stopper.join();
}

TEST(RunLoopStop, StopEndsOnlyTheInnermostRun) {
  on_thread([] {
    auto& loop = RunLoop::current();
    RunResult inner{};
    auto nested = make_source([&] {
      loop.stop();
      inner = loop.run_in_mode("inner", FOREVER, false);
    });
    loop.add_source(nested, "outer");
    loop.add_source(make_source([] {}), "inner");
    nested->signal();
    EXPECT_EQ(loop.run_in_mode("outer", 0, false), RunResult::TimedOut);
    EXPECT_EQ(inner, RunResult::Stopped);
  });
}

TEST(MainQueue, JobsFromManyThreadsRunInPostingOrderOneAtATime) {
  drain_main_queue();
  constexpr int THREADS = 4, JOBS = 500;
  std::map<int, std::vector<int>> seen;  // touched only by jobs on the main thread
  std::atomic<int> running{0};
  std::atomic<bool> overlap{false}, off_main{false};
  std::vector<std::thread> posters;
  for (int t = 0; t < THREADS; ++t) {
    posters.emplace_back([&, t] {
      for (int i = 0; i < JOBS; ++i) {
        main_queue::post([&, t, i] {
          if (running.fetch_add(1) != 0) overlap = true;
          if (!is_main_thread()) off_main = true;
          seen[t].push_back(i);
          running.fetch_sub(1);
        });
      }
    });
  }
  for (auto& p : posters) p.join();
  // Posted after every other job, so it runs last.
  main_queue::post([] { RunLoop::main()->stop(); });
  RunLoop::main()->run();

  EXPECT_FALSE(overlap);
  EXPECT_FALSE(off_main);
  ASSERT_EQ(seen.size(), static_cast<std::size_t>(THREADS));
  for (auto& [t, order] : seen) {
    ASSERT_EQ(order.size(), static_cast<std::size_t>(JOBS)) << "thread " << t;
    for (int i = 0; i < JOBS; ++i) ASSERT_EQ(order[i], i) << "thread " << t;
  }
}

TEST(MainQueue, ServedInCommonModesOnlyAndNeverInsideAnotherJob) {
  drain_main_queue();
  auto& main = *RunLoop::main();
  std::vector<std::string> order;
  main.add_source(make_source([] {}), "morvi.private-main");
  main_queue::post([&] {
    order.push_back("first");
    main_queue::post([&] { order.push_back("second"); });
    // A nested run of the main loop must not start the next job while this one runs.
    main.run_in_mode(DEFAULT_MODE, 0, false);
    order.push_back("first done");
  });
  EXPECT_EQ(main.run_in_mode("morvi.private-main", 0, false), RunResult::TimedOut);
  EXPECT_TRUE(order.empty());

  EXPECT_EQ(main.run_in_mode(DEFAULT_MODE, FOREVER, true), RunResult::HandledSource);
  EXPECT_EQ(order, (std::vector<std::string>{"first", "first done"}));
  EXPECT_EQ(main.run_in_mode(DEFAULT_MODE, FOREVER, true), RunResult::HandledSource);
  EXPECT_EQ(order.back(), "second");

  // A private mode marked common serves the queue too.
  main.add_common_mode("morvi.common-main");
  bool ran = false;
  main_queue::post([&] { ran = true; });
  EXPECT_EQ(main.run_in_mode("morvi.common-main", FOREVER, true), RunResult::HandledSource);
  EXPECT_TRUE(ran);
}

TEST(MainQueue, AJobThatThrowsDoesNotTakeTheLoopDown) {
  drain_main_queue();
  bool after = false;
  main_queue::post([] { throw std::runtime_error("boom"); });
  main_queue::post([&] { after = true; });
  drain_main_queue();
  EXPECT_TRUE(after);
}

class ManualClock : public ::testing::Test {
 protected:
  void SetUp() override { manual_ = clock::install_manual(); }
  void TearDown() override { manual_.reset(); }
  std::shared_ptr<clock::Manual> manual_;
};

TEST_F(ManualClock, TimersFireOnTheLoopThreadAsTheClockAdvances) {
  std::atomic<RunLoop*> loop{nullptr};
  std::atomic<int> ticks{0}, once{0};
  std::atomic<bool> off_thread{false};
  std::shared_ptr<Timer> one_shot;
  RunResult result{};
  std::thread t([&] {
    auto& own = RunLoop::current();
    const auto me = std::this_thread::get_id();
    own.add_timer(make_timer(1s, [&] {
                    if (std::this_thread::get_id() != me) off_thread = true;
                    ++ticks;
                  }),
                  "timers");
    one_shot = make_timer(3s, [&] { ++once; }, false);
    own.add_timer(one_shot, "timers");
    loop = &own;
    result = own.run_in_mode("timers", 10.0, false);
  });
  spin_until([&] { return loop.load() && loop.load()->is_waiting(); });
  EXPECT_EQ(ticks, 0);

  manual_->advance(1s);
  spin_until([&] { return ticks == 1; });
  // Missed intervals are skipped, not fired in a burst.
  manual_->advance(2500ms);  // t = 3.5 s
  spin_until([&] { return ticks == 2 && once == 1; });
  manual_->advance(500ms);  // t = 4 s
  spin_until([&] { return ticks == 3; });
  EXPECT_EQ(once, 1);
  EXPECT_FALSE(one_shot->valid());

  // Only once the loop waits again: a limit that passes while callbacks run ends the run
  // without another pass, so the tick due before it would not fire.
  spin_until([&] { return loop.load()->is_waiting(); });
  manual_->advance(6s);  // t = 10 s: the last tick and the end of the run
  t.join();
  EXPECT_EQ(result, RunResult::TimedOut);
  EXPECT_EQ(ticks, 4);
  EXPECT_EQ(once, 1);
  EXPECT_FALSE(off_thread);
}

TEST_F(ManualClock, ATimerAddedFromAnotherThreadToAWaitingLoopFires) {
  std::atomic<RunLoop*> loop{nullptr};
  std::atomic<int> fired{0};
  RunResult result{};
  std::thread t([&] {
    auto& own = RunLoop::current();
    own.add_source(make_source([] {}), "morvi.late");
    loop = &own;
    result = own.run_in_mode("morvi.late", FOREVER, false);
  });
  spin_until([&] { return loop.load() && loop.load()->is_waiting(); });
  // The loop waits with no deadline; adding the timer must make it wait for the timer instead.
  loop.load()->add_timer(make_timer(1s, [&] {
                           ++fired;
                           RunLoop::current().stop();
                         }),
                         "morvi.late");
  spin_until([&] { return manual_->waiters() >= 1; });
  manual_->advance(1s);
  t.join();
  EXPECT_EQ(fired, 1);
  EXPECT_EQ(result, RunResult::Stopped);
}

TEST_F(ManualClock, ANestedRunInsideATimerWaitsWhileThatTimerIsStillFiring) {
  std::atomic<RunLoop*> loop{nullptr};
  std::atomic<int> fired{0};
  std::atomic<bool> probed{false};
  RunResult inner{};
  std::thread t([&] {
    auto& own = RunLoop::current();
    own.add_timer(make_timer(1s, [&] {
                    // The first fire runs the loop again in the same mode, past the timer's
                    // next fire; the firing timer cannot fire again inside it.
                    if (++fired == 1) inner = own.run_in_mode("morvi.nested", 5.0, false);
                  }),
                  "morvi.nested");
    // Fires in the nested run's pass at 2 s, so the test knows that pass has begun.
    own.add_timer(make_timer(2s, [&] { probed = true; }, false), "morvi.nested");
    loop = &own;
    own.run_in_mode("morvi.nested", 3.0, true);
  });
  spin_until([&] { return loop.load() && loop.load()->is_waiting(); });
  manual_->advance(1s);  // the first fire; the nested run waits for the next one at 2 s
  spin_until([&] { return fired == 1 && loop.load()->is_waiting(); });
  manual_->advance(1s);  // due again, but still firing: the nested run must wait, not spin
  spin_until([&] { return probed && loop.load()->is_waiting(); });
  manual_->advance(4s);  // t = 6 s: the nested run's limit
  t.join();
  EXPECT_EQ(inner, RunResult::TimedOut);
  EXPECT_EQ(fired, 1);
}

TEST_F(ManualClock, UninstallingReleasesSleepers) {
  std::thread sleeper([] { clock::sleep_for(1h); });
  spin_until([&] { return manual_->waiters() == 1; });
  clock::uninstall_manual();
  sleeper.join();
}

TEST_F(ManualClock, AnInvalidatedTimerStopsFiringAndTheModeFinishes) {
  on_thread([&] {
    auto& loop = RunLoop::current();
    int fired = 0;
    std::shared_ptr<Timer> timer;
    timer = make_timer(1s, [&] {
      if (++fired == 2) timer->invalidate();
    });
    loop.add_timer(timer, COMMON_MODES);
    // Only the timer keeps the default mode alive; advance from inside the loop by a source.
    auto advance = make_source([&] { manual_->advance(1s); });
    loop.add_source(advance, DEFAULT_MODE);
    for (int i = 0; i < 2; ++i) {
      advance->signal();
      loop.run_in_mode(DEFAULT_MODE, 0, true);
      loop.run_in_mode(DEFAULT_MODE, 0, false);
    }
    EXPECT_EQ(fired, 2);
    loop.remove_source(advance, DEFAULT_MODE);
    EXPECT_EQ(loop.run_in_mode(DEFAULT_MODE, FOREVER, false), RunResult::Finished);
    timer.reset();
  });
}

TEST_F(ManualClock, SleepsAndTimedWaitsWakeOnAdvance) {
  const auto start = clock::now();
  std::thread sleeper([&] { clock::sleep_for(5s); });
  std::mutex m;
  std::condition_variable_any cv;
  bool timed_out = false;
  std::thread waiter([&] {
    std::unique_lock lock(m);
    timed_out = !clock::wait_until(cv, lock, start + 3s, [] { return false; });
  });
  spin_until([&] { return manual_->waiters() == 2; });
  manual_->advance(3s);
  waiter.join();
  EXPECT_TRUE(timed_out);
  EXPECT_EQ(manual_->waiters(), 1);  // the sleeper still needs 2 s more
  manual_->advance(2s);
  sleeper.join();
  EXPECT_EQ(clock::now() - start, 5s);
}

TEST_F(ManualClock, AnAdvanceReachingADeadlineStopsCountingItsWaiterAtOnce) {
  // Counted until its thread runs again, a woken sleeper made a test's ticker advance once more
  // and overshoot the deadline the code under test slept to.
  std::thread sleeper([] { clock::sleep_for(8ms); });
  std::mutex m;
  std::condition_variable_any cv;
  std::thread waiter([&] {
    std::unique_lock lock(m);
    clock::wait_until(cv, lock, clock::now() + 8ms, [] { return false; });
  });
  spin_until([&] { return manual_->waiters() == 2; });
  manual_->advance(8ms);
  EXPECT_EQ(manual_->waiters(), 0);
  sleeper.join();
  waiter.join();
}

TEST_F(ManualClock, ANotifiedWaitReturnsBeforeItsDeadline) {
  std::mutex m;
  std::condition_variable_any cv;
  bool ready = false, got = false;
  std::thread waiter([&] {
    std::unique_lock lock(m);
    got = clock::wait_until(cv, lock, clock::now() + 1h, [&] { return ready; });
  });
  spin_until([&] { return manual_->waiters() == 1; });
  {
    std::lock_guard lock(m);
    ready = true;
  }
  cv.notify_all();
  waiter.join();
  EXPECT_TRUE(got);
}

TEST(Clock, DroppingTheManualClockRestoresRealTime) {
  {
    auto manual = clock::install_manual(clock::Instant{} + 42s);
    EXPECT_EQ(clock::now(), clock::Instant{} + 42s);
    manual->set(clock::Instant{} + 1h);
    EXPECT_EQ(clock::now(), clock::Instant{} + 1h);
  }
  const auto a = clock::now();
  EXPECT_GT(a.time_since_epoch(), 0s);
  EXPECT_NE(a, clock::Instant{} + 1h);
}

}  // namespace
}  // namespace platform
