// State of the simulated accessibility that is not part of the world: the message hook, the
// journal of actions and writes, and the missing symbols.
#pragma once

#include <cstdint>
#include <string_view>

#include "platform/ax.h"

namespace platform::sim::ax::detail {

void run_hook(const Message& m);
void record(Entry e);  // its seq is assigned here
std::uint64_t journal_next();  // the seq the next entry will get
bool missing(std::string_view symbol);
// Whether a test ever gave an element a TIMEOUT knob: until then setting a messaging time-out
// needs no look at the world.
bool timeout_knobs();

}  // namespace platform::sim::ax::detail
