// JSON pointer steps for naming the place of a fault in a scene.
#pragma once

#include <fmt/format.h>

#include <cstddef>
#include <string>
#include <string_view>

namespace platform::scene_pointer {

// A step by key: "~" and "/" in the key are escaped as the pointer syntax asks.
inline std::string child(const std::string& path, std::string_view key) {
  std::string out = path + "/";
  for (char c : key) {
    if (c == '~') out += "~0";
    else if (c == '/') out += "~1";
    else out += c;
  }
  return out;
}
inline std::string child(const std::string& path, std::size_t index) { return fmt::format("{}/{}", path, index); }

}  // namespace platform::scene_pointer
