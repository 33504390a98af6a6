#include "macos/stream/viewer_open.h"

#include <optional>
#include <system_error>
#include <thread>

#include <asio/experimental/awaitable_operators.hpp>
#include <asio/experimental/concurrent_channel.hpp>
#include <asio/this_coro.hpp>
#include <fmt/format.h>

#include "ipc/as_tuple.h"
#include "ipc/main_job.h"
#include "ipc/timer.h"
#include "macos/thread_name.h"

namespace macos::stream::viewer {
namespace {

// Nothing inside: the start thread ended without an answer.
using StartAnswer = std::shared_ptr<std::optional<Opened>>;
using StartChannel = asio::experimental::concurrent_channel<void(std::error_code, StartAnswer)>;
using StartSlot = ipc::detail::ReplySlot<StartChannel>;

Opened refused(error::Code code, std::string message) {
  return std::unexpected(Refusal{error::Error(code, std::move(message)), 1011});
}

}  // namespace

asio::awaitable<Opened> open(Target target, std::shared_ptr<ipc::Permits> places, Acquire acquire,
                             std::weak_ptr<const void> lifetime) {
  auto place = ipc::Permits::try_acquire(places);
  if (!place) {
    co_return refused(error::Code::Busy, fmt::format("This Mac already streams to {} viewers", MAX_VIEWERS));
  }

  const auto executor = co_await asio::this_coro::executor;
  StartChannel channel(executor, 1);
  auto slot = std::make_shared<StartSlot>(channel, std::move(lifetime));
  // However the wait ends, the start thread then finds nobody waiting. Declared after the
  // channel, so it runs before the channel goes.
  struct Leaver {
    std::shared_ptr<StartSlot> slot;
    ~Leaver() { slot->leave(); }
  } leaver{slot};

  try {
    std::thread([slot, target, acquire = std::move(acquire), place = std::move(*place)]() mutable {
      name_this_thread("morvi-macos-viewer-start");
      auto answer = std::make_shared<std::optional<Opened>>();
      try {
        answer->emplace(acquire(std::move(place), target));
      } catch (...) {
        answer->reset();
      }
      // When nobody waits any more, the answer is dropped here: a late stream is released again.
      if (slot->waiting()) slot->answer(std::move(answer));
    }).detach();
  } catch (const std::system_error& e) {
    // The place went back with the thread's function.
    co_return refused(error::Code::Internal, fmt::format("Viewer start thread failed: {}", e.code().message()));
  }

  using namespace asio::experimental::awaitable_operators;
  ipc::Timer timer(executor);
  timer.expires_after(START_LIMIT);
  auto receiving = channel.async_receive(ipc::use_tuple);
  auto waiting = timer.async_wait(ipc::use_tuple);
  auto race = std::move(receiving) || std::move(waiting);
  auto outcome = co_await std::move(race);
  if (outcome.index() == 1) {
    co_return refused(error::Code::Timeout, "The viewer stream did not start within 10 seconds");
  }
  auto& [ec, answer] = std::get<0>(outcome);
  if (ec || !answer || !*answer) co_return refused(error::Code::Internal, "The viewer start thread dropped its reply");
  co_return std::move(**answer);
}

}  // namespace macos::stream::viewer
