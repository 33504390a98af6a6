#include "ipc/runtime.h"

#include <condition_variable>
#include <cstdio>
#include <mutex>

#include <fmt/format.h>

#include "macos/thread_name.h"

namespace ipc {
namespace detail {

// At most BLOCKING_THREADS threads, started on demand and detached: nobody ever joins them, so
// shutdown can walk away from a job that does not end.
class Pool {
 public:
  struct State {
    std::mutex mutex;
    std::condition_variable_any changed;
    std::deque<std::move_only_function<void()>> queue;
    int threads = 0;
    int idle = 0;
    int running = 0;
    bool closed = false;
  };

  std::shared_ptr<State> state = std::make_shared<State>();

  void submit(std::move_only_function<void()> job) {
    std::unique_lock lock(state->mutex);
    if (state->closed) return;  // dropped: the runtime is gone
    state->queue.push_back(std::move(job));
    if (state->idle == 0 && state->threads < BLOCKING_THREADS) {
      try {
        std::thread(&Pool::serve, state).detach();
        ++state->threads;
      } catch (const std::exception& e) {
        // A running thread will get to the job; with none the job waits for one.
        std::fprintf(stderr, "morvi-macos: a blocking thread could not start: %s\n", e.what());
      }
    }
    state->changed.notify_all();
  }

  static void serve(std::shared_ptr<State> state) {
    macos::name_this_thread("morvi-blocking");
    std::unique_lock lock(state->mutex);
    while (true) {
      ++state->idle;
      state->changed.wait(lock, [&] { return state->closed || !state->queue.empty(); });
      --state->idle;
      if (state->queue.empty()) break;  // closed
      auto job = std::move(state->queue.front());
      state->queue.pop_front();
      ++state->running;
      lock.unlock();
      try {
        job();
      } catch (...) {
        // Jobs catch their own; nothing may end this thread by escaping.
      }
      job = nullptr;
      lock.lock();
      --state->running;
      state->changed.notify_all();
    }
    --state->threads;
    state->changed.notify_all();
  }

  // Drops queued jobs and waits up to the deadline for running ones. True when none is left.
  bool close(platform::clock::Instant deadline) {
    std::deque<std::move_only_function<void()>> dropped;
    std::unique_lock lock(state->mutex);
    state->closed = true;
    dropped.swap(state->queue);
    state->changed.notify_all();
    const bool done = platform::clock::wait_until(state->changed, lock, deadline, [&] { return state->running == 0; });
    lock.unlock();
    dropped.clear();
    return done;
  }
};

void submit(Pool& pool, std::move_only_function<void()> job) { pool.submit(std::move(job)); }

}  // namespace detail

Result<std::unique_ptr<Runtime>> Runtime::create() {
  std::unique_ptr<Runtime> rt(new Runtime());
  try {
    rt->core_ = std::make_shared<detail::Core>();
    rt->core_->pool = std::make_shared<detail::Pool>();
    rt->work_.emplace(rt->core_->context.get_executor());
    for (int i = 0; i < WORKER_THREADS; ++i) {
      rt->workers_.emplace_back([core = rt->core_] {
        macos::name_this_thread("morvi-ipc");
        while (true) {
          try {
            core->context.run();
            return;
          } catch (const std::exception& e) {
            // A handler that throws must not take the worker with it.
            std::fprintf(stderr, "morvi-macos: an IPC task failed: %s\n", e.what());
          } catch (...) {
            std::fputs("morvi-macos: an IPC task failed\n", stderr);
          }
        }
      });
    }
  } catch (const std::exception& e) {
    rt->shutdown(platform::clock::Duration::zero());
    return fail(error::Code::Internal, fmt::format("IPC runtime creation failed: {}", e.what()));
  }
  return rt;
}

bool Runtime::shutdown(platform::clock::Duration grace) {
  if (shut_) return true;
  shut_ = true;
  const auto deadline = platform::clock::now() + grace;
  work_.reset();
  if (core_) core_->context.stop();
  for (auto& t : workers_) {
    if (t.joinable()) t.join();
  }
  workers_.clear();
  bool done = true;
  if (core_) {
    done = core_->pool->close(deadline);
    // Pending tasks (and their connections) go with the context, now when nothing else holds it,
    // else when the last abandoned job lets go.
    core_.reset();
  }
  return done;
}

Runtime::~Runtime() { shutdown(platform::clock::Duration::zero()); }

}  // namespace ipc
