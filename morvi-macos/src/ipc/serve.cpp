#include <cerrno>
#include <cstdio>
#include <cstring>
#include <optional>
#include <system_error>
#include <fcntl.h>
#include <unistd.h>

#include <asio/experimental/as_tuple.hpp>
#include <asio/co_spawn.hpp>
#include <asio/detached.hpp>
#include <asio/io_context.hpp>
#include <asio/local/stream_protocol.hpp>
#include <asio/strand.hpp>
#include <asio/this_coro.hpp>
#include <asio/use_awaitable.hpp>
#include <fmt/format.h>

#include "ipc/connection.h"
#include "ipc/socket.h"
#include "ipc/as_tuple.h"
#include "ipc/timer.h"

namespace ipc {
namespace {

// How long the accept loop rests after a failure that the next moments may cure.
constexpr std::chrono::milliseconds ACCEPT_BACKOFF{100};

// Out of descriptors or buffers, or a peer that gave up while queued: none of these says that
// the listener is broken, so serving goes on.
bool transient(const std::error_code& ec) {
  if (ec.category() != asio::error::get_system_category() && ec.category() != std::system_category()) return false;
  switch (ec.value()) {
    case EMFILE:
    case ENFILE:
    case ENOBUFS:
    case ENOMEM:
    case ECONNABORTED:
      return true;
    default:
      return false;
  }
}

}  // namespace

asio::awaitable<Result<void>> Socket::serve(std::shared_ptr<Dispatcher> dispatcher) const {
  const int copy = ::fcntl(fd_, F_DUPFD_CLOEXEC, 0);
  if (copy < 0) co_return fail(error::Code::Internal, fmt::format("Socket clone failed: {}", std::strerror(errno)));

  const auto executor = co_await asio::this_coro::executor;
  // The first I/O object of a runtime makes its poller, which takes descriptors of its own and
  // throws when none is free; escaping, that would end serving unseen with the copy still open.
  std::optional<asio::local::stream_protocol::acceptor> made;
  try {
    made.emplace(executor);
  } catch (const std::system_error& e) {
    ::close(copy);
    co_return fail(error::Code::Internal, fmt::format("Socket runtime registration failed: {}", e.what()));
  }
  auto& acceptor = *made;
  std::error_code ec;
  acceptor.assign(asio::local::stream_protocol(), copy, ec);
  if (ec) {
    ::close(copy);
    co_return fail(error::Code::Internal, fmt::format("Socket runtime registration failed: {}", ec.message()));
  }

  // Each connection gets a strand of its own on the runtime's pool, also when serving itself runs
  // on a strand: a strand of that strand would serialise every connection.
  asio::any_io_executor pool = executor;
  if (const auto* strand = executor.target<asio::strand<asio::io_context::executor_type>>()) {
    pool = strand->get_inner_executor();
  }
  auto permits = std::make_shared<Permits>(CONNECTION_PERMITS);
  while (true) {
    Stream peer(asio::make_strand(pool));
    auto accepting = acceptor.async_accept(peer, use_tuple);
    auto [accept_error] = co_await std::move(accepting);
    if (accept_error == asio::error::operation_aborted) {
      co_return fail(error::Code::Internal, "Socket accept was cancelled");
    }
    if (accept_error && transient(accept_error)) {
      std::fprintf(stderr, "morvi-macos: accepting a connection failed for now: %s\n", accept_error.message().c_str());
      Timer pause(executor);
      pause.expires_after(ACCEPT_BACKOFF);
      auto pausing = pause.async_wait(use_tuple);
      auto [wait_error] = co_await std::move(pausing);
      if (wait_error) co_return fail(error::Code::Internal, "Socket accept was cancelled");
      continue;
    }
    if (accept_error) {
      co_return fail(error::Code::Internal, fmt::format("Socket accept failed: {}", accept_error.message()));
    }
    auto permit = Permits::try_acquire(permits);
    if (!permit) {
      std::error_code ignored;
      peer.close(ignored);
      continue;
    }
    auto strand = peer.get_executor();
    asio::co_spawn(strand, serve_connection(std::move(peer), std::move(*permit), dispatcher), asio::detached);
  }
}

}  // namespace ipc
