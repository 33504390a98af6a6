// lumo-device-key's work, apart from its standard input and output so tests can drive it.
#pragma once

#include <string_view>

#include "reply.h"

namespace device_key {

// Answers one request, given as the whole of standard input.
Reply run(std::string_view input);

}  // namespace device_key
