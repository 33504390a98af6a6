// Jobs on threads for blocking work, awaited by a request's task.
//
// The runtime's own awaitable for this cannot be used with GCC 12: temporaries inside its
// co_await are destroyed twice, which frees the runtime's core under the request. This one is
// not a coroutine: it hands a named initiation to asio and owns nothing in any coroutine frame.
// At most BLOCKING_THREADS threads run these jobs, started on demand and never joined.
#pragma once

#include <exception>
#include <expected>
#include <functional>
#include <string>
#include <type_traits>
#include <utility>

#include <asio/associated_executor.hpp>
#include <asio/async_result.hpp>
#include <asio/awaitable.hpp>
#include <asio/post.hpp>
#include <asio/use_awaitable.hpp>

#include "ipc/runtime.h"

namespace ipc::blocking {

// Runs `job` on a blocking thread; never blocks the caller.
void submit(std::move_only_function<void()> job);

template <typename F>
struct Initiation {
  F job;

  template <typename Handler>
  void operator()(Handler handler) {
    using Out = JobResult<std::invoke_result_t<F&>>;
    auto executor = asio::get_associated_executor(handler);
    submit([job = std::move(job), handler = std::move(handler), executor]() mutable {
      Out out = detail::run_catching(job);
      asio::post(executor, [handler = std::move(handler), out = std::move(out)]() mutable {
        std::move(handler)(std::move(out));
      });
    });
  }
};

// The job's value, or the description of what it threw. Make the awaitable in a statement of its
// own and then co_await it.
template <typename F>
asio::awaitable<JobResult<std::invoke_result_t<F&>>> run(F job) {
  using Out = JobResult<std::invoke_result_t<F&>>;
  return asio::async_initiate<const asio::use_awaitable_t<>, void(Out)>(Initiation<F>{std::move(job)},
                                                                        asio::use_awaitable);
}

}  // namespace ipc::blocking
