#include "ipc/connection.h"

#include <algorithm>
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

#include "ipc/as_tuple.h"
#include "ipc/timer.h"

namespace ipc {
namespace {

using namespace asio::experimental::awaitable_operators;
std::mutex viewer_mutex;
std::shared_ptr<const ViewerSession> viewer_hook;

std::shared_ptr<const ViewerSession> current_viewer_session() {
  std::lock_guard lock(viewer_mutex);
  return viewer_hook;
}

asio::awaitable<void> close_viewer(Stream stream, macos::stream::Target, std::string) {
  std::error_code ignored;
  stream.close(ignored);
  co_return;
}

// The time limit of the phase a connection is in: reading a request or writing a reply; none
// while a request is dispatched or a viewer session runs. Touched only on the connection's strand.
struct Deadline {
  std::optional<ProcessClock::time_point> at;
  void limit(ProcessClock::duration d) { at = ProcessClock::now() + d; }
  void clear() { at.reset(); }
};

// The horizon of one watchdog sleep: no phase's limit is shorter, so a deadline set during a sleep
// is never earlier than the sleep's end.
constexpr ProcessClock::duration WATCH_HORIZON = std::min<ProcessClock::duration>(READ_LIMIT, WRITE_LIMIT);

// One timer per connection rather than one per phase keeps a round trip free of timer work.
// Returns once the current phase's deadline has passed; the connection then ends.
asio::awaitable<void> watchdog(Deadline& deadline) {
  Timer timer(co_await asio::this_coro::executor);
  while (true) {
    const auto now = ProcessClock::now();
    if (deadline.at && *deadline.at <= now) co_return;
    auto wake = now + WATCH_HORIZON;
    if (deadline.at && *deadline.at < wake) wake = *deadline.at;
    timer.expires_at(wake);
    auto waiting = timer.async_wait(use_tuple);
    auto [ec] = co_await std::move(waiting);
    if (ec) co_return;  // cancelled: the connection is over
  }
}

// Writes a reply within the write limit. False when the write failed; a write still going at the
// deadline is cancelled by the watchdog and fails too ("Response write timed out"). The failure is
// not reported anywhere.
asio::awaitable<bool> write_within_limit(Stream& stream, Deadline& deadline, std::uint64_t id, Result<Reply> result,
                                         std::string_view method) {
  deadline.limit(WRITE_LIMIT);
  auto writing = write_reply(stream, id, std::move(result), method);
  const std::error_code ec = co_await std::move(writing);
  deadline.clear();
  co_return !ec;
}

asio::awaitable<Result<Reply>> dispatch_guarded(Dispatcher& dispatcher, const Request& request) {
  try {
    auto answering = dispatcher.dispatch(request);
    Result<Reply> answer = co_await std::move(answering);
    co_return answer;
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

asio::awaitable<std::error_code> Reader::read_exact(std::span<char> out) {
  std::size_t filled = 0;
  while (filled < out.size()) {
    if (begin_ < end_) {
      const std::size_t n = std::min(end_ - begin_, out.size() - filled);
      std::copy_n(buffer_.data() + begin_, n, out.data() + filled);
      begin_ += n;
      filled += n;
      continue;
    }
    const std::size_t missing = out.size() - filled;
    if (missing >= buffer_.size()) {
      // A large header goes straight into its own buffer.
      auto reading = asio::async_read(stream_, asio::buffer(out.data() + filled, missing), use_tuple);
      auto [ec, n] = co_await std::move(reading);
      if (ec) co_return ec;
      filled += n;
      continue;
    }
    auto reading = stream_.async_read_some(asio::buffer(buffer_), use_tuple);
    auto [ec, n] = co_await std::move(reading);
    if (ec) co_return ec;
    begin_ = 0;
    end_ = n;
  }
  co_return std::error_code{};
}

std::string Reader::take_buffered() {
  std::string rest(buffer_.data() + begin_, end_ - begin_);
  begin_ = end_ = 0;
  return rest;
}

asio::awaitable<ReadOutcome> read_request(Reader& reader) {
  std::array<char, 4> prefix{};
  auto reading_prefix = reader.read_exact(prefix);
  const std::error_code ec = co_await std::move(reading_prefix);
  if (ec) co_return ReadOutcome{ReadOutcome::Kind::Closed, {}};
  const auto byte = [&](std::size_t i) { return std::size_t{static_cast<std::uint8_t>(prefix[i])}; };
  const std::size_t length = byte(0) | (byte(1) << 8) | (byte(2) << 16) | (byte(3) << 24);
  // Refused before anything is allocated for it.
  if (length < 1 || length > MAX_HEADER) co_return ReadOutcome{ReadOutcome::Kind::Invalid, {}};
  std::string header(length, '\0');
  auto reading_header = reader.read_exact(header);
  const std::error_code ec2 = co_await std::move(reading_header);
  if (ec2) co_return ReadOutcome{ReadOutcome::Kind::Closed, {}};
  auto request = parse_request(header);
  if (!request) co_return ReadOutcome{ReadOutcome::Kind::Invalid, {}};
  co_return ReadOutcome{ReadOutcome::Kind::Request, std::move(*request)};
}

asio::awaitable<std::error_code> write_reply(Stream& stream, std::uint64_t id, Result<Reply> result,
                                             std::string_view method) {
  Encoded encoded = encode_reply(id, std::move(result), method);
  const auto prefix = length_prefix(encoded.header.size());
  std::vector<asio::const_buffer> buffers;
  buffers.reserve(2 + encoded.bodies.size());
  buffers.push_back(asio::buffer(prefix));
  buffers.push_back(asio::buffer(encoded.header));
  for (const auto& body : encoded.bodies) {
    const auto bytes = body.bytes();
    if (!bytes.empty()) buffers.push_back(asio::buffer(bytes.data(), bytes.size()));
  }
  auto writing = asio::async_write(stream, buffers, use_tuple);
  auto [ec, n] = co_await std::move(writing);
  co_return ec;
}

void set_viewer_session(ViewerSession session) {
  std::lock_guard lock(viewer_mutex);
  viewer_hook = session ? std::make_shared<const ViewerSession>(std::move(session)) : nullptr;
}

namespace {

// Requests one after the other until the connection ends. Every co_await operand is named: GCC 12
// can destroy temporaries inside a co_await expression twice.
asio::awaitable<void> serve_requests(Stream& stream, Deadline& deadline, Dispatcher& dispatcher) {
  Reader reader(stream);
  while (true) {
    // Counted from the moment the connection starts waiting for the length prefix.
    deadline.limit(READ_LIMIT);
    auto reading = read_request(reader);
    ReadOutcome outcome = co_await std::move(reading);
    deadline.clear();
    if (outcome.kind == ReadOutcome::Kind::Closed) co_return;  // also: no complete request in time
    if (outcome.kind == ReadOutcome::Kind::Invalid) {
      Result<Reply> refusal = fail(error::Code::BadRequest, std::string(MALFORMED));
      auto writing = write_within_limit(stream, deadline, 0, std::move(refusal), {});
      co_await std::move(writing);
      co_return;
    }
    Request& request = outcome.request;
    if (!request.bodies.empty()) {
      Result<Reply> refusal = fail(error::Code::BadRequest, std::string(REQUEST_BODIES));
      auto writing = write_within_limit(stream, deadline, request.id, std::move(refusal), {});
      co_await std::move(writing);
      co_return;
    }
    if (request.method == "viewer") {
      if (auto target = macos::stream::window::target(request.params)) {
        Result<Reply> accepted = Reply{nlohmann::json::object(), {}};
        auto writing = write_within_limit(stream, deadline, request.id, std::move(accepted), request.method);
        const bool written = co_await std::move(writing);
        if (!written) co_return;
        auto session = current_viewer_session();
        auto viewing = session ? (*session)(std::move(stream), std::move(*target), reader.take_buffered())
                               : close_viewer(std::move(stream), std::move(*target), {});
        co_await std::move(viewing);
        co_return;
      }
      // Not a viewer target: the method table gives its own refusal.
    }
    auto dispatching = dispatch_guarded(dispatcher, request);
    Result<Reply> result = co_await std::move(dispatching);
    auto writing = write_within_limit(stream, deadline, request.id, std::move(result), request.method);
    const bool written = co_await std::move(writing);
    if (!written) co_return;
  }
}

// The race below waits for its first branch to end without an exception; one that throws while no
// deadline is set (dispatching, a viewer session) would leave the connection and its permit waiting
// on the watchdog forever. A throw therefore ends its branch like a close.
asio::awaitable<void> ending_on_throw(asio::awaitable<void> branch) {
  try {
    co_await std::move(branch);
  } catch (...) {
  }
}

}  // namespace

asio::awaitable<void> serve_connection(Stream stream, Permits::Permit permit, std::shared_ptr<Dispatcher> dispatcher) {
  try {
    Deadline deadline;
    auto serving = ending_on_throw(serve_requests(stream, deadline, *dispatcher));
    auto watching = ending_on_throw(watchdog(deadline));
    // When the watchdog wins, the request loop's pending read or write is cancelled.
    auto race = std::move(serving) || std::move(watching);
    co_await std::move(race);
  } catch (...) {
    // A failure inside one connection never reaches the others: it only closes this one.
  }
  std::error_code ignored;
  stream.close(ignored);
  (void)permit;
}

}  // namespace ipc
