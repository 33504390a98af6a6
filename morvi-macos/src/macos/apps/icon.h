// Application icons: the `icon` method's params, the process-wide cache of rendered icons, and
// the render of an application's icon into a 48-pixel PNG on the main thread.
#pragma once

#include <cstddef>
#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "error.h"
#include "params/params.h"

namespace macos::icon {

struct IconParams {
  std::string bundle_identifier;  // "bundleIdentifier"

  // 1 to 255 bytes and not a path, else `bad_params`.
  Result<void> validate() const;
};

params::Read<IconParams> read_params(const nlohmann::json& value);

// PNG bytes, shared by the cache and the replies.
using Bytes = std::shared_ptr<const std::vector<std::uint8_t>>;

inline constexpr std::size_t CACHE_LIMIT = 512;
inline constexpr std::int64_t SIDE = 48;  // pixels

// Rendered icons by bundle identifier. Entries are never dropped; once LIMIT are held, new
// identifiers are no longer stored. Safe to use from any thread; a store that fails (out of
// memory) leaves the cache as it was and usable.
class Cache {
 public:
  explicit Cache(std::size_t limit = CACHE_LIMIT) : limit_(limit) {}
  std::optional<Bytes> find(std::string_view bundle_identifier) const;
  // Replaces the bytes of an identifier already held; adds a new one while there is room.
  // Whether the bytes are held now.
  bool store(std::string_view bundle_identifier, Bytes png) noexcept;
  std::size_t size() const;

 private:
  const std::size_t limit_;
  mutable std::mutex mutex_;
  std::map<std::string, Bytes, std::less<>> icons_;
};

// The process-wide cache, made on first use.
Cache& cache();
std::optional<Bytes> cached(std::string_view bundle_identifier);

// The icon of the application with that bundle identifier as a 48x48 RGBA PNG, also stored in
// the cache; none when no installed application has the identifier. Main thread only.
Result<std::optional<Bytes>> icon(const std::string& bundle_identifier);
// The same with a cache of the caller's.
Result<std::optional<Bytes>> icon(const std::string& bundle_identifier, Cache& cache);

}  // namespace macos::icon
