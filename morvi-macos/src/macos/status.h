// The status, stop and end handlers: a look at the server, and taking control back from the
// agents without ending the process. None of them fails.
#pragma once

#include <functional>

#include <nlohmann/json.hpp>

#include "ipc/method_params.h"

namespace macos {

// {"permissions": {"accessibility", "screenRecording", "sessionEventTap"}, "platform", "version"};
// the permissions are read afresh, the event-tap flag is the one start-up set.
nlohmann::json status();

// Ends the running batch and refuses batches not yet started, hides every agent cursor, lets the
// display sleep and stops the cached screenshot streams (`stop_captures`). {"inFlight": bool}.
nlohmann::json stop(const std::function<void()>& stop_captures);

// Ends the named sessions (their window claims and cursors); with everyone, or with no sessions
// given, also every cursor and the display hold.
void end_sessions(ipc::EndParams params);

}  // namespace macos
