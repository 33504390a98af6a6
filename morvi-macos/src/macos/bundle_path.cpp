#include "macos/bundle_path.h"

#include <stdlib.h>

#include <memory>

namespace macos::launch {

std::optional<std::string> bundle_path(std::string_view path) {
  if (path.empty()) return std::nullopt;
  const std::string given(path);
  std::unique_ptr<char, decltype(&::free)> resolved(::realpath(given.c_str(), nullptr), &::free);
  if (!resolved) return given;
  return std::string(resolved.get());
}

}  // namespace macos::launch
