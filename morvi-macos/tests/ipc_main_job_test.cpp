// A main-queue job against the runtime's lifetime: the job runs on the process main thread, the
// runtime goes on the IPC thread, and neither waits for the other.
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <functional>
#include <memory>
#include <mutex>
#include <thread>

#include <asio/co_spawn.hpp>
#include <asio/detached.hpp>
#include <asio/experimental/concurrent_channel.hpp>
#include <asio/use_awaitable.hpp>
#include <gtest/gtest.h>

#include "ipc/main_job.h"
#include "ipc/runtime.h"
#include "platform/run_loop.h"

namespace {

using namespace std::chrono_literals;

constexpr ipc::MainJobTexts TEXTS{"test job timed out", "test job dropped its reply"};

class Flags {
 public:
  void set(std::atomic<bool>& flag) {
    std::lock_guard lock(mutex_);
    flag = true;
    changed_.notify_all();
  }
  // Bounded, so that a fault shows as a failure or a crash, never as a hang.
  bool wait(const std::function<bool()>& ready) {
    std::unique_lock lock(mutex_);
    return changed_.wait_for(lock, 20s, ready);
  }

 private:
  std::mutex mutex_;
  std::condition_variable changed_;
};

TEST(MainJob, AJobThatAnswersWhileTheRuntimeIsTornDownTouchesNothingOfIt) {
  auto created = ipc::Runtime::create();
  ASSERT_TRUE(created);
  std::unique_ptr<ipc::Runtime> runtime = std::move(*created);
  Flags flags;
  std::atomic<bool> tearing{false}, shut{false}, answered{false}, worked{false};

  // A task whose frame goes with the runtime's context, as the waiting request's does; its
  // destructor holds the teardown there until the job has answered, when the job is not the one
  // tearing down.
  struct Witness {
    Flags& flags;
    std::atomic<bool>& tearing;
    std::atomic<bool>& answered;
    ~Witness() {
      flags.set(tearing);
      if (!platform::is_main_thread()) flags.wait([&] { return answered.load(); });
    }
  };
  using Channel = asio::experimental::concurrent_channel<void(std::error_code, int)>;
  auto witness = [&]() -> asio::awaitable<void> {
    Witness w{flags, tearing, answered};
    Channel never(co_await asio::this_coro::executor, 0);
    co_await never.async_receive(asio::use_awaitable);
  };
  asio::co_spawn(runtime->executor(), witness(), asio::detached);

  auto work = [&]() -> Result<int> {
    flags.set(worked);
    flags.wait([&] { return tearing.load() || shut.load(); });
    // Runs once this job is done with, answer included.
    platform::main_queue::post([&] { flags.set(answered); });
    return 1;
  };
  asio::co_spawn(runtime->executor(), ipc::run_on_main<int>(runtime->lifetime(), work, 60s, TEXTS), asio::detached);

  // The IPC thread's shutdown, once the job has begun: both tasks wait by then, since the job is
  // posted just before its request begins to wait.
  std::thread teardown([&] {
    flags.wait([&] { return worked.load(); });
    std::this_thread::sleep_for(50ms);
    runtime->shutdown(0s);
    flags.set(shut);
  });
  while (!answered) platform::RunLoop::current().run_in_mode(platform::DEFAULT_MODE, 0.01, false);
  teardown.join();
  EXPECT_TRUE(flags.wait([&] { return tearing.load(); }));
}

}  // namespace
