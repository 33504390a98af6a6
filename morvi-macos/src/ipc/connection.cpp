#include "ipc/connection.h"

#include <array>
#include <mutex>
#include <variant>
#include <vector>

#include <asio/experimental/as_tuple.hpp>
#include <asio/buffer.hpp>
#include <asio/experimental/awaitable_operators.hpp>
#include <asio/read.hpp>
#include <asio/this_coro.hpp>
#include <asio/use_awaitable.hpp>
#include <asio/write.hpp>
#include <fmt/format.h>

#include "ipc/timer.h"

namespace ipc {
namespace {

using namespace asio::experimental::awaitable_operators;
constexpr auto use_tuple = asio::experimental::as_tuple(asio::use_awaitable);

std::mutex viewer_mutex;
std::shared_ptr<const ViewerSession> viewer_hook;

std::shared_ptr<const ViewerSession> current_viewer_session() {
  std::lock_guard lock(viewer_mutex);
  return viewer_hook;
}

asio::awaitable<void> close_viewer(Stream stream, macos::stream::Target) {
  std::error_code ignored;
  stream.close(ignored);
  co_return;
}

// Writes a reply within the write limit. False when the write failed or ran out of time; the
// connection is then closed by the caller. The failure is not reported anywhere.
asio::awaitable<bool> write_within_limit(Stream& stream, std::uint64_t id, Result<Reply> result) {
  Timer deadline(co_await asio::this_coro::executor);
  deadline.expires_after(WRITE_LIMIT);
  auto outcome = co_await (write_reply(stream, id, std::move(result)) || deadline.async_wait(use_tuple));
  if (outcome.index() != 0) co_return false;  // "Response write timed out"
  co_return !std::get<0>(outcome);
}

asio::awaitable<Result<Reply>> dispatch_guarded(Dispatcher& dispatcher, const Request& request) {
  try {
    co_return co_await dispatcher.dispatch(request);
  } catch (const std::exception& e) {
    co_return fail(error::Code::Internal, fmt::format("Request handling failed: {}", e.what()));
  }
}

}  // namespace

std::optional<Permits::Permit> Permits::try_acquire(const std::shared_ptr<Permits>& permits) {
  std::size_t free = permits->free_.load();
  while (free > 0) {
    if (permits->free_.compare_exchange_weak(free, free - 1)) return Permit(permits);
  }
  return std::nullopt;
}

asio::awaitable<ReadOutcome> read_request(Stream& stream) {
  std::array<std::uint8_t, 4> prefix{};
  auto [ec, n] = co_await asio::async_read(stream, asio::buffer(prefix), use_tuple);
  if (ec) co_return ReadOutcome{ReadOutcome::Kind::Closed, {}};
  const std::size_t length = std::size_t{prefix[0]} | (std::size_t{prefix[1]} << 8) |
                             (std::size_t{prefix[2]} << 16) | (std::size_t{prefix[3]} << 24);
  if (length < 1 || length > MAX_HEADER) co_return ReadOutcome{ReadOutcome::Kind::Invalid, {}};
  std::string header(length, '\0');
  auto [ec2, n2] = co_await asio::async_read(stream, asio::buffer(header), use_tuple);
  if (ec2) co_return ReadOutcome{ReadOutcome::Kind::Closed, {}};
  auto request = parse_request(header);
  if (!request) co_return ReadOutcome{ReadOutcome::Kind::Invalid, {}};
  co_return ReadOutcome{ReadOutcome::Kind::Request, std::move(*request)};
}

asio::awaitable<std::error_code> write_reply(Stream& stream, std::uint64_t id, Result<Reply> result) {
  Encoded encoded = encode_reply(id, std::move(result));
  const auto prefix = length_prefix(encoded.header.size());
  std::vector<asio::const_buffer> buffers;
  buffers.reserve(2 + encoded.bodies.size());
  buffers.push_back(asio::buffer(prefix));
  buffers.push_back(asio::buffer(encoded.header));
  for (const auto& body : encoded.bodies) {
    if (!body.bytes.empty()) buffers.push_back(asio::buffer(body.bytes));
  }
  auto [ec, n] = co_await asio::async_write(stream, buffers, use_tuple);
  co_return ec;
}

void set_viewer_session(ViewerSession session) {
  std::lock_guard lock(viewer_mutex);
  viewer_hook = session ? std::make_shared<const ViewerSession>(std::move(session)) : nullptr;
}

asio::awaitable<void> serve_connection(Stream stream, Permits::Permit permit, std::shared_ptr<Dispatcher> dispatcher) {
  try {
    const auto executor = co_await asio::this_coro::executor;
    while (true) {
      Timer deadline(executor);
      deadline.expires_after(READ_LIMIT);
      auto read = co_await (read_request(stream) || deadline.async_wait(use_tuple));
      if (read.index() != 0) break;  // no complete request in time: close without a reply
      ReadOutcome outcome = std::get<0>(std::move(read));
      if (outcome.kind == ReadOutcome::Kind::Closed) break;
      if (outcome.kind == ReadOutcome::Kind::Invalid) {
        co_await write_within_limit(stream, 0, fail(error::Code::BadRequest, std::string(MALFORMED)));
        break;
      }
      Request& request = outcome.request;
      if (!request.bodies.empty()) {
        co_await write_within_limit(stream, request.id, fail(error::Code::BadRequest, std::string(REQUEST_BODIES)));
        break;
      }
      if (request.method == "viewer") {
        if (auto target = macos::stream::window::target(request.params)) {
          if (!co_await write_within_limit(stream, request.id, Reply{nlohmann::json::object(), {}})) break;
          auto session = current_viewer_session();
          if (session) {
            co_await (*session)(std::move(stream), std::move(*target));
          } else {
            co_await close_viewer(std::move(stream), std::move(*target));
          }
          co_return;
        }
        // Not a viewer target: the method table gives its own refusal.
      }
      Result<Reply> result = co_await dispatch_guarded(*dispatcher, request);
      if (!co_await write_within_limit(stream, request.id, std::move(result))) break;
    }
  } catch (...) {
    // A failure inside one connection never reaches the others: it only closes this one.
  }
  std::error_code ignored;
  stream.close(ignored);
  (void)permit;
}

}  // namespace ipc
