// The record the workspace gives of a simulated process, shared by its listing and its opens.
#pragma once

#include "platform/workspace.h"
#include "platform/world.h"

namespace platform::workspace {

RunningApplication running_of(const world::World& w, const world::Process& p);

}  // namespace platform::workspace
