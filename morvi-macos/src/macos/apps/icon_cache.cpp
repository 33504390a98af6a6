#include "macos/apps/icon.h"

#include <exception>

namespace macos::icon {

std::optional<Bytes> Cache::find(std::string_view bundle_identifier) const {
  std::lock_guard lock(mutex_);
  const auto it = icons_.find(bundle_identifier);
  if (it == icons_.end()) return std::nullopt;
  return it->second;
}

bool Cache::store(std::string_view bundle_identifier, Bytes png) noexcept {
  try {
    std::lock_guard lock(mutex_);
    if (const auto it = icons_.find(bundle_identifier); it != icons_.end()) {
      it->second = std::move(png);
      return true;
    }
    if (icons_.size() >= limit_) return false;
    // The map either takes the entry whole or stays as it was.
    icons_.emplace(std::string(bundle_identifier), std::move(png));
    return true;
  } catch (const std::exception&) {
    // An icon that cannot be kept is rendered again next time.
    return false;
  }
}

std::size_t Cache::size() const {
  std::lock_guard lock(mutex_);
  return icons_.size();
}

Cache& cache() {
  static auto* instance = new Cache;  // never destroyed: a late request may still look in it
  return *instance;
}

std::optional<Bytes> cached(std::string_view bundle_identifier) { return cache().find(bundle_identifier); }

}  // namespace macos::icon
