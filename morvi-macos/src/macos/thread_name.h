// Names the calling thread for debuggers and process listings.
#pragma once

#include <string_view>

namespace macos {

// This platform keeps at most 15 bytes of a thread name; longer names are cut, never refused.
void name_this_thread(std::string_view name);

}  // namespace macos
