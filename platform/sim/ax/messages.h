// The common path of a message, for the other calls of this folder that send one.
#pragma once

#include <sys/types.h>

#include <cstdint>
#include <functional>
#include <string_view>

#include "platform/ax.h"
#include "platform/world.h"

namespace platform::ax::detail {

// A message that reads: the hook, the element's existence, the wait for the application within
// the handle's messaging time-out, then `answer(world, pid, token)` under the world's lock.
Status read_message(const Ref& element, std::string_view call, std::string_view name,
                    const std::function<Status(const world::World&, pid_t, std::uint64_t)>& answer);

}  // namespace platform::ax::detail
