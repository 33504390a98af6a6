// The viewer session: a connection handed over after a `viewer` request's success reply. It
// reads the hello, admits its token, opens the stream, welcomes the viewer and then writes
// video frames while it answers the viewer's messages, renews admission, asks for key frames,
// reports statistics each second and ends with a close frame when something ends it.
#pragma once

#include <cstdint>
#include <expected>
#include <functional>
#include <memory>
#include <string>

#include <asio/awaitable.hpp>

#include "error.h"
#include "ipc/connection.h"
#include "macos/stream/acquire.h"
#include "macos/stream/pipeline.h"
#include "macos/stream/target.h"
#include "macos/stream/tokens.h"

namespace macos::stream::viewer {

inline constexpr std::chrono::seconds HELLO_LIMIT{10};
inline constexpr std::chrono::seconds TICK{1};
inline constexpr std::size_t READER_QUEUE = 16;
inline constexpr std::uint16_t SERVER_VERSION = 1;

// What the session keeps of the stream it was attached to.
struct Attachment {
  std::shared_ptr<Hub> hub;
  std::shared_ptr<Inbox> inbox;
  std::function<void(bool)> report;  // the viewer's visibility reports, for eviction
  std::uint32_t surface_gen = 0;
  std::uint16_t width = 0;
  std::uint16_t height = 0;
  // The hold itself: dropping it gives the viewer permit back and releases the share.
  std::shared_ptr<void> hold;
};

// Why a stream could not be opened for the viewer, and the close code that ends the connection.
using Refusal = stream::Refusal;

using Opened = std::expected<Attachment, Refusal>;
// Opens the stream of a target, on the session's executor.
using Opener = std::function<asio::awaitable<Opened>(Target)>;

struct Config {
  tokens::Tokens* tokens = nullptr;
  Opener open;
  // The runtime's lifetime: wake-ups from plain threads reach the session only while it lasts.
  std::weak_ptr<const void> lifetime;
};

// Runs one session to its end. `ahead` holds the bytes the connection had already read past the
// `viewer` request. Every outcome goes to the viewer and to standard error.
asio::awaitable<void> session(ipc::Stream stream, Target target, std::string ahead, Config config);

}  // namespace macos::stream::viewer
