// Jobs on the main dispatch queue that a request awaits with a time limit.
//
// The job owns its work and what the work captured (a permit, for instance). The request's wait
// counts from just after posting; when it gives up, the job is not withdrawn, but a job that finds
// nobody waiting any more skips its work and only drops what it owns. The work is dropped before
// the answer goes out, so whatever it owned is free by the time the requester hears back.
#pragma once

#include <exception>
#include <memory>
#include <mutex>
#include <optional>
#include <string_view>
#include <system_error>
#include <utility>

#include <asio/awaitable.hpp>
#include <asio/experimental/as_tuple.hpp>
#include <asio/experimental/awaitable_operators.hpp>
#include <asio/experimental/concurrent_channel.hpp>
#include <asio/this_coro.hpp>
#include <asio/use_awaitable.hpp>

#include "error.h"
#include "ipc/timer.h"
#include "platform/clock.h"
#include "platform/run_loop.h"

namespace ipc {

struct MainJobTexts {
  std::string_view timeout;  // `timeout` when the limit passes
  std::string_view lost;     // `internal` when the job ends without answering
};

inline constexpr MainJobTexts APPS_JOB{"Main-thread application enumeration timed out",
                                       "Main-thread application enumeration dropped its reply"};
inline constexpr MainJobTexts ICON_JOB{"Main-thread icon render timed out", "Main-thread icon render dropped its reply"};
inline constexpr MainJobTexts LAUNCH_START_JOB{"Main-thread application launch timed out",
                                               "Main-thread application launch dropped its reply"};
inline constexpr MainJobTexts LAUNCH_READ_JOB{"Main-thread application read timed out",
                                              "Main-thread application read dropped its reply"};

inline constexpr std::string_view OFF_MAIN_THREAD = "AppKit access requires the process main thread";

namespace detail {

// Where a main-queue job finds the request that waits for it. The request's channel belongs to the
// runtime, which shutdown may free while the job is still queued; the slot is shared by the job
// and the request alone, so a job that runs late still learns that nobody waits, and it reaches
// the channel only while the request is there and the runtime's context is neither gone nor
// being torn down (a context in teardown abandons its channels' waiters, and a send then would
// complete one that is no longer there).
template <typename Channel>
class ReplySlot {
 public:
  ReplySlot(Channel& channel, std::weak_ptr<const void> context)
      : channel_(&channel), context_(std::move(context)) {}

  bool waiting() {
    std::lock_guard lock(mutex_);
    return channel_ != nullptr && !context_.expired();
  }
  // Hands the answer over when the request still waits; its wake-up is posted, never run here.
  template <typename Answer>
  void answer(Answer answer) {
    // Declared before the lock, so it is let go after it: when this is the context's last hold,
    // the teardown that follows ends the request's wait and reaches leave().
    std::shared_ptr<const void> context;
    std::lock_guard lock(mutex_);
    if (!channel_) return;
    context = context_.lock();
    if (context) channel_->try_send(std::error_code{}, std::move(answer));
  }
  // The request stops waiting: called before its channel goes.
  void leave() {
    std::lock_guard lock(mutex_);
    channel_ = nullptr;
  }

 private:
  std::mutex mutex_;
  Channel* channel_;
  const std::weak_ptr<const void> context_;
};

}  // namespace detail

// Runs `work` (callable as Result<T>()) on the main queue and waits at most `limit`. `context` is
// the lifetime of the runtime the request runs on (Runtime::lifetime).
template <typename T, typename Work>
asio::awaitable<Result<T>> run_on_main(std::weak_ptr<const void> context, Work work, platform::clock::Duration limit,
                                       MainJobTexts texts) {
  using Answer = std::optional<Result<T>>;  // nothing: the job ended without answering
  // The answer travels behind a pointer: the channel then only moves a pointer around.
  using Channel = asio::experimental::concurrent_channel<void(std::error_code, std::shared_ptr<Answer>)>;

  auto executor = co_await asio::this_coro::executor;
  Channel channel(executor, 1);
  auto slot = std::make_shared<detail::ReplySlot<Channel>>(channel, std::move(context));
  // However this wait ends (answer, time-out, or the task dropped at shutdown), the job then
  // finds nobody waiting. Declared after the channel, so it runs before the channel goes.
  struct Leaver {
    std::shared_ptr<detail::ReplySlot<Channel>> slot;
    ~Leaver() { slot->leave(); }
  } leaver{slot};

  auto owned = std::make_shared<std::optional<Work>>(std::move(work));
  platform::main_queue::post([slot, owned] {
    if (!slot->waiting()) {
      owned->reset();
      return;
    }
    auto answer = std::make_shared<Answer>();
    if (!platform::is_main_thread()) {
      answer->emplace(std::unexpected(error::Error(error::Code::Internal, std::string(OFF_MAIN_THREAD))));
    } else {
      try {
        answer->emplace((**owned)());
      } catch (...) {
        answer->reset();
      }
    }
    owned->reset();
    slot->answer(std::move(answer));
  });

  Timer timer(executor);
  timer.expires_after(limit);
  using namespace asio::experimental::awaitable_operators;
  auto outcome = co_await (channel.async_receive(asio::experimental::as_tuple(asio::use_awaitable)) ||
                           timer.async_wait(asio::experimental::as_tuple(asio::use_awaitable)));
  if (outcome.index() == 0) {
    auto& [ec, answer] = std::get<0>(outcome);
    if (!ec && answer) {
      if (*answer) co_return std::move(**answer);
      co_return std::unexpected(error::Error(error::Code::Internal, std::string(texts.lost)));
    }
  }
  co_return std::unexpected(error::Error(error::Code::Timeout, std::string(texts.timeout)));
}

}  // namespace ipc
