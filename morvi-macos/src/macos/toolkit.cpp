// The toolkit probe: a scan of the files a process has mapped, cached per process.
#include "macos/toolkit.h"

#include <unicode/utf8.h>

#include <algorithm>
#include <cstdint>
#include <limits>
#include <string>

#include "platform/process.h"

namespace macos::toolkit {
namespace {

bool toolkit_utf8(std::string_view text) {
  const auto* s = reinterpret_cast<const std::uint8_t*>(text.data());
  const auto length = static_cast<std::int32_t>(text.size());
  std::int32_t i = 0;
  while (i < length) {
    UChar32 c = 0;
    U8_NEXT(s, i, length, c);
    if (c < 0) return false;
  }
  return true;
}

// The last component after "/", with ASCII letters lower-cased.
std::string toolkit_file_name(std::string_view path) {
  const auto slash = path.rfind('/');
  std::string name(slash == std::string_view::npos ? path : path.substr(slash + 1));
  for (auto& c : name)
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  return name;
}

}  // namespace

SeenCache& seen() {
  static auto* cache = new SeenCache();
  return *cache;
}

std::optional<std::string_view> named_by(std::string_view path) {
  if (!toolkit_utf8(path)) return std::nullopt;
  const auto name = toolkit_file_name(path);
  const auto has = [&](std::string_view part) { return path.find(part) != std::string_view::npos; };
  const std::string_view n = name;
  if (has("/SDL2.framework/") || has("/SDL3.framework/") || n.starts_with("libsdl2") || n.starts_with("libsdl3"))
    return SDL;
  if (has("/Tk.framework/") || (n.starts_with("_tkinter") && n.ends_with(".so")) ||
      (n.starts_with("libtk") && n.ends_with(".dylib")) ||
      (n.starts_with("libtcl") && n.find("tk") != std::string_view::npos && n.ends_with(".dylib")))
    return TK;
  return std::nullopt;
}

std::optional<std::string_view> pointer_reading(std::int32_t pid, std::int64_t started_ms) {
  auto& cache = seen();
  // Held for the whole scan: a second caller for the same process waits and reads the answer.
  std::lock_guard lock(cache.mutex);
  for (const auto& entry : cache.entries)
    if (entry.pid == pid && entry.started_ms == started_ms) return entry.toolkit;

  std::optional<std::string_view> answer;
  std::uint64_t address = 0;
  for (std::uint64_t count = 0; count < MAX_REGIONS;) {
    const auto region = platform::process::region_info(pid, address);
    // A short record: the process cannot be read, is gone, or has nothing at or above the address.
    if (region.bytes < platform::process::REGION_PATH_INFO_BYTES) break;
    if (auto named = named_by(region.path)) {
      answer = named;
      break;
    }
    const auto top = std::numeric_limits<std::uint64_t>::max();
    const auto next = region.size > top - region.address ? top : region.address + region.size;
    if (next <= address) break;
    address = next;
    ++count;
  }
  std::erase_if(cache.entries, [&](const Seen& entry) { return entry.pid == pid; });
  cache.entries.push_back(Seen{pid, started_ms, answer});
  return answer;
}

}  // namespace macos::toolkit
