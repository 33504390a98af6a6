// Whether a process runs on a toolkit that reads the global pointer and keyboard state instead of
// the events posted to its window; such an application cannot be driven in the background.
#pragma once

#include <cstdint>
#include <mutex>
#include <optional>
#include <string_view>
#include <vector>

namespace macos::toolkit {

inline constexpr std::string_view SDL = "SDL";
inline constexpr std::string_view TK = "Tk";

// A region scan stops after this many regions.
inline constexpr std::uint64_t MAX_REGIONS = 50000;

// One probe's answer, kept per process (pid and start time).
struct Seen {
  std::int32_t pid = 0;
  std::int64_t started_ms = 0;
  std::optional<std::string_view> toolkit;
  friend bool operator==(const Seen&, const Seen&) = default;
};

// The process-wide cache: at most one entry per pid, the newest last. The mutex is held for a whole
// probe, so probes run one at a time.
struct SeenCache {
  std::mutex mutex;
  std::vector<Seen> entries;
};
SeenCache& seen();

// The toolkit's name ("SDL" or "Tk") when the process has loaded one; none when it has not or
// cannot be read. Scans the process's memory regions once per process and answers later calls
// from the cache.
std::optional<std::string_view> pointer_reading(std::int32_t pid, std::int64_t started_ms);

// The toolkit a loaded file's path names; none for any other path, and for one that is not UTF-8.
std::optional<std::string_view> named_by(std::string_view path);

}  // namespace macos::toolkit
