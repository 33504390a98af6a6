// The toolkit probe: a scan of the process's mapped files, cached per process.
#include "macos/toolkit.h"

namespace macos::toolkit {

SeenCache& seen() {
  static auto* cache = new SeenCache();
  return *cache;
}

std::optional<std::string_view> named_by(std::string_view) { return std::nullopt; }

std::optional<std::string_view> pointer_reading(std::int32_t, std::int64_t) { return std::nullopt; }

}  // namespace macos::toolkit
