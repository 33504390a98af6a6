// Opening a viewer's stream: a viewer place taken without waiting, then the blocking acquisition
// on a start thread of its own, awaited for at most 10 seconds.
#pragma once

#include <chrono>
#include <functional>
#include <memory>

#include <asio/awaitable.hpp>

#include "ipc/connection.h"
#include "macos/stream/target.h"
#include "macos/stream/viewer_session.h"

namespace macos::stream::viewer {

inline constexpr std::chrono::seconds START_LIMIT{10};

// The stream side's acquisition, run on the start thread with the viewer's place.
using Acquire = std::function<Opened(ipc::Permits::Permit, const Target&)>;

// A reply that comes after the wait was given up is dropped on the start thread, which releases
// the stream again. `lifetime` is the runtime's.
asio::awaitable<Opened> open(Target target, std::shared_ptr<ipc::Permits> places, Acquire acquire,
                             std::weak_ptr<const void> lifetime);

}  // namespace macos::stream::viewer
