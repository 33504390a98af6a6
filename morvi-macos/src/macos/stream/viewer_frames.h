// Framing of a viewer connection: a kind byte, a u32 little-endian length and the payload, in
// both directions. Kind 1 carries one message; kind 2, server to viewer only, closes.
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <expected>
#include <memory>
#include <span>
#include <string>
#include <string_view>
#include <system_error>
#include <vector>

#include <asio/awaitable.hpp>

#include "ipc/connection.h"
#include "viewer_protocol/codec.h"
#include "viewer_protocol/messages.h"

namespace macos::stream::viewer {

inline constexpr std::uint8_t KIND_MESSAGE = 1;
inline constexpr std::uint8_t KIND_CLOSE = 2;
inline constexpr std::size_t FRAME_HEADER = 5;
inline constexpr std::size_t MAX_PAYLOAD = 8 * 1024 * 1024;
inline constexpr std::size_t MAX_REASON = 120;
inline constexpr std::chrono::seconds WRITE_LIMIT{10};

inline constexpr std::string_view WRITE_TIMED_OUT = "The viewer connection stopped reading for 10 seconds";

using Bytes = std::vector<std::uint8_t>;
// What went wrong with a write, as the diagnostic line tells it.
using Written = std::expected<void, std::string>;

// Reads frames from a connection. Bytes that were read ahead before the connection was handed
// over (a viewer may send its hello right behind its request) come first.
class FrameReader {
 public:
  FrameReader(std::shared_ptr<ipc::Stream> stream, std::string ahead);

  // One frame's payload. End of stream inside a frame is asio's eof; a kind other than 1 or a
  // length over 8 MiB is std::errc::bad_message ("Viewer frames carry kind 1 and at most 8 MiB"),
  // refused before anything is allocated for it.
  asio::awaitable<std::expected<Bytes, std::error_code>> read_message();

 private:
  asio::awaitable<std::error_code> read_exact(std::span<std::uint8_t> out);

  std::shared_ptr<ipc::Stream> stream_;
  std::string ahead_;
  std::size_t taken_ = 0;
};

// The first at most 120 bytes of `reason`, backed off to the start of a character it would split.
std::string_view cut_reason(std::string_view reason);

// Writes the 5-byte header and the payload by gather, within 10 seconds.
asio::awaitable<Written> write_frame(ipc::Stream& stream, std::uint8_t kind, std::span<const std::uint8_t> payload);
// Encodes a message and writes it as a kind-1 frame; an encode failure is a write failure.
asio::awaitable<Written> send(ipc::Stream& stream, const morvi_protocol::ServerMessage& message);
asio::awaitable<Written> send_error(ipc::Stream& stream, std::uint16_t code, std::string message);
// The close frame (code, then the cut reason), then a shutdown of the sending direction; both
// best effort.
asio::awaitable<void> close(ipc::Stream& stream, std::uint16_t code, std::string_view reason);

}  // namespace macos::stream::viewer
