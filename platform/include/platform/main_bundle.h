// The running process's own bundle, in the manner of the host platform's main bundle.
#pragma once

#include <optional>
#include <string>

namespace platform::main_bundle {

// The bundle identifier of the process, or none for a process that is not a bundled
// application (a plain command-line program, for one).
std::optional<std::string> identifier();

// Arranging the simulated process (tests only). It starts without an identifier.
namespace sim {
void set_identifier(std::optional<std::string> id);
}

}  // namespace platform::main_bundle
