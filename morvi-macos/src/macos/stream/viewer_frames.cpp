#include "macos/stream/viewer_frames.h"

#include <algorithm>
#include <array>

#include <asio/buffer.hpp>
#include <asio/error.hpp>
#include <asio/experimental/awaitable_operators.hpp>
#include <asio/read.hpp>
#include <asio/this_coro.hpp>
#include <asio/write.hpp>
#include <fmt/format.h>

#include "ipc/as_tuple.h"
#include "ipc/timer.h"

namespace macos::stream::viewer {

FrameReader::FrameReader(std::shared_ptr<ipc::Stream> stream, std::string ahead)
    : stream_(std::move(stream)), ahead_(std::move(ahead)) {}

asio::awaitable<std::error_code> FrameReader::read_exact(std::span<std::uint8_t> out) {
  std::size_t filled = 0;
  if (taken_ < ahead_.size()) {
    filled = std::min(ahead_.size() - taken_, out.size());
    std::copy_n(ahead_.data() + taken_, filled, reinterpret_cast<char*>(out.data()));
    taken_ += filled;
    if (taken_ == ahead_.size()) {
      ahead_ = {};
      taken_ = 0;
    }
  }
  if (filled == out.size()) co_return std::error_code{};
  // asio::async_read repeats short reads and reports eof inside the frame as an error.
  auto reading = asio::async_read(*stream_, asio::buffer(out.data() + filled, out.size() - filled), ipc::use_tuple);
  auto [ec, n] = co_await std::move(reading);
  co_return ec;
}

asio::awaitable<std::expected<Bytes, std::error_code>> FrameReader::read_message() {
  std::array<std::uint8_t, FRAME_HEADER> header{};
  auto reading_header = read_exact(header);
  if (auto ec = co_await std::move(reading_header)) co_return std::unexpected(ec);
  const std::size_t length = std::size_t{header[1]} | (std::size_t{header[2]} << 8) |
                             (std::size_t{header[3]} << 16) | (std::size_t{header[4]} << 24);
  if (header[0] != KIND_MESSAGE || length > MAX_PAYLOAD) {
    co_return std::unexpected(std::make_error_code(std::errc::bad_message));
  }
  Bytes payload(length);
  auto reading_payload = read_exact(payload);
  if (auto ec = co_await std::move(reading_payload)) co_return std::unexpected(ec);
  co_return payload;
}

std::string_view cut_reason(std::string_view reason) {
  if (reason.size() <= MAX_REASON) return reason;
  std::size_t cut = MAX_REASON;
  // The first byte left out is a continuation byte: the cut would split its character.
  while (cut > 0 && (static_cast<unsigned char>(reason[cut]) & 0xC0) == 0x80) --cut;
  return reason.substr(0, cut);
}

asio::awaitable<Written> write_frame(ipc::Stream& stream, std::uint8_t kind, std::span<const std::uint8_t> payload) {
  using namespace asio::experimental::awaitable_operators;
  const auto length = static_cast<std::uint32_t>(payload.size());
  const std::array<std::uint8_t, FRAME_HEADER> header{kind, static_cast<std::uint8_t>(length),
                                                      static_cast<std::uint8_t>(length >> 8),
                                                      static_cast<std::uint8_t>(length >> 16),
                                                      static_cast<std::uint8_t>(length >> 24)};
  // The payload is written where it lies: a video frame shared by every viewer is never copied.
  const std::array<asio::const_buffer, 2> buffers{asio::buffer(header), asio::buffer(payload.data(), payload.size())};
  ipc::Timer timer(co_await asio::this_coro::executor);
  timer.expires_after(WRITE_LIMIT);
  auto writing = asio::async_write(stream, buffers, ipc::use_tuple);
  auto waiting = timer.async_wait(ipc::use_tuple);
  auto race = std::move(writing) || std::move(waiting);
  auto outcome = co_await std::move(race);
  if (outcome.index() == 1) co_return std::unexpected(std::string(WRITE_TIMED_OUT));
  auto [ec, n] = std::get<0>(outcome);
  if (ec) co_return std::unexpected(ec.message());
  co_return Written{};
}

asio::awaitable<Written> send(ipc::Stream& stream, const morvi_protocol::ServerMessage& message) {
  auto encoded = morvi_protocol::encode_server_message(message);
  if (!encoded) {
    co_return std::unexpected(
        fmt::format("Server message encode failed: {}", morvi_protocol::to_string(encoded.error())));
  }
  const morvi_protocol::SharedBytes bytes = std::move(*encoded);
  auto writing = write_frame(stream, KIND_MESSAGE, *bytes);
  co_return co_await std::move(writing);
}

asio::awaitable<Written> send_error(ipc::Stream& stream, std::uint16_t code, std::string message) {
  const morvi_protocol::ServerMessage error = morvi_protocol::ErrorMessage{code, std::move(message)};
  auto sending = send(stream, error);
  co_return co_await std::move(sending);
}

asio::awaitable<void> close(ipc::Stream& stream, std::uint16_t code, std::string_view reason) {
  const std::string_view cut = cut_reason(reason);
  Bytes payload;
  payload.reserve(2 + cut.size());
  payload.push_back(static_cast<std::uint8_t>(code));
  payload.push_back(static_cast<std::uint8_t>(code >> 8));
  payload.insert(payload.end(), cut.begin(), cut.end());
  auto writing = write_frame(stream, KIND_CLOSE, payload);
  const Written written = co_await std::move(writing);
  if (!written) co_return;
  // A local socket's shutdown does not block.
  std::error_code ignored;
  stream.shutdown(asio::socket_base::shutdown_send, ignored);
}

}  // namespace macos::stream::viewer
