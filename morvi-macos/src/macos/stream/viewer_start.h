// The viewer session the socket server hands `viewer` connections to: the process's token store,
// its viewer places and the stream registry's acquisition.
#pragma once

#include <memory>

#include "ipc/connection.h"

namespace macos::stream::viewer {

// `lifetime` is the runtime's (ipc::Runtime::lifetime).
ipc::ViewerSession installed_session(std::weak_ptr<const void> lifetime);

}  // namespace macos::stream::viewer
