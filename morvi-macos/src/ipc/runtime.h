// The IPC runtime: an io_context run by 2 worker threads, and a pool of at most 2 threads for work
// that blocks. Blocking work that outlives shutdown is abandoned, never waited for beyond the grace.
#pragma once

#include <cstddef>
#include <deque>
#include <exception>
#include <expected>
#include <functional>
#include <memory>
#include <string>
#include <thread>
#include <type_traits>
#include <vector>

#include <asio/async_result.hpp>
#include <asio/awaitable.hpp>
#include <asio/io_context.hpp>
#include <asio/post.hpp>
#include <asio/use_awaitable.hpp>
#include <asio/associated_executor.hpp>
#include <asio/executor_work_guard.hpp>

#include "error.h"
#include "platform/clock.h"

namespace ipc {

inline constexpr int WORKER_THREADS = 2;
inline constexpr int BLOCKING_THREADS = 2;

// What became of a blocking job that did not return: its exception's description.
template <typename T>
using JobResult = std::expected<T, std::string>;

namespace detail {

class Pool;

struct Core {
  asio::io_context context{WORKER_THREADS};
  std::shared_ptr<Pool> pool;
};

void submit(Pool& pool, std::move_only_function<void()> job);

template <typename F>
auto run_catching(F& job) -> JobResult<std::invoke_result_t<F&>> {
  using T = std::invoke_result_t<F&>;
  try {
    if constexpr (std::is_void_v<T>) {
      job();
      return {};
    } else {
      return job();
    }
  } catch (const std::exception& e) {
    return std::unexpected(std::string(e.what()));
  } catch (...) {
    return std::unexpected(std::string("unknown exception"));
  }
}

}  // namespace detail

class Runtime {
 public:
  // Starts the workers. Fails with `internal` "IPC runtime creation failed: {}".
  static Result<std::unique_ptr<Runtime>> create();
  ~Runtime();
  Runtime(const Runtime&) = delete;
  Runtime& operator=(const Runtime&) = delete;

  asio::io_context& context() { return core_->context; }
  asio::io_context::executor_type executor() { return core_->context.get_executor(); }

  // Runs `job` on a blocking thread and resumes the awaiting task on its own executor with the
  // job's value, or the description of what it threw. The job owns its inputs; the runtime stays
  // alive until it has run, even past shutdown.
  template <typename F>
  asio::awaitable<JobResult<std::invoke_result_t<F&>>> blocking(F job) {
    using Out = JobResult<std::invoke_result_t<F&>>;
    // Named, not a temporary inside the co_await: GCC 12 can destroy such temporaries twice.
    auto initiate = [core = core_, job = std::move(job)](auto handler) mutable {
      auto ex = asio::get_associated_executor(handler, core->context.get_executor());
      detail::submit(*core->pool, [core, ex, job = std::move(job), handler = std::move(handler)]() mutable {
        Out out = detail::run_catching(job);
        asio::post(ex, [handler = std::move(handler), out = std::move(out)]() mutable {
          std::move(handler)(std::move(out));
        });
      });
    };
    Out out = co_await asio::async_initiate<const asio::use_awaitable_t<>, void(Out)>(std::move(initiate),
                                                                                       asio::use_awaitable);
    co_return out;
  }

  // Expires when the context starts to go. Work outside the runtime that reaches into its
  // context (a main-queue job answering its request) holds it only for that moment.
  std::weak_ptr<const void> lifetime() const { return core_; }

  // Stops the workers (pending tasks are dropped) and gives blocking work `grace` to end. Returns
  // false when blocking work was abandoned. Idempotent.
  bool shutdown(platform::clock::Duration grace);

 private:
  Runtime() = default;
  std::shared_ptr<detail::Core> core_;
  std::optional<asio::executor_work_guard<asio::io_context::executor_type>> work_;
  std::vector<std::thread> workers_;
  bool shut_ = false;
};

}  // namespace ipc
