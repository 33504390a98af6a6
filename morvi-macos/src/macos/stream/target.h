// The stream target that `mint_token` and `viewer` take as params: the main display, or one
// window at one of two encoding sizes.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "error.h"

namespace macos::stream::window {

enum class Size : std::uint8_t { Small, Expanded };

struct WindowTarget {
  std::uint32_t id = 0;  // the window server's window number
  Size size = Size::Small;
  friend bool operator==(const WindowTarget&, const WindowTarget&) = default;
};

// "Small" or "Expanded".
std::string_view name(Size size);
// "WindowTarget { id: 5, size: Small }".
std::string to_string(const WindowTarget& target);

}  // namespace macos::stream::window

namespace macos::stream {

// Absent means the main display. Two targets are equal when both are absent or both name the
// same window at the same size (std::optional's == says exactly that).
using Target = std::optional<window::WindowTarget>;

// The target as diagnostics show it: "None" or "Some(WindowTarget { id: 5, size: Small })".
std::string to_string(const Target& target);

}  // namespace macos::stream

namespace macos::stream::window {

inline constexpr std::string_view BAD_TARGET_PARAMS =
    R"(Params must be {} or {window: integer 1 to 4294967295, size?: "small" | "expanded"})";

// Reads the params of `viewer` and `mint_token`: {} for the display, or
// {"window": 1..4294967295, "size"?: "small" | "expanded"}. Anything else is `bad_params`.
Result<Target> target(const nlohmann::json& params);

}  // namespace macos::stream::window

template <>
struct fmt::formatter<macos::stream::window::Size> : fmt::formatter<std::string_view> {
  auto format(macos::stream::window::Size size, fmt::format_context& ctx) const {
    return fmt::formatter<std::string_view>::format(macos::stream::window::name(size), ctx);
  }
};

template <>
struct fmt::formatter<macos::stream::window::WindowTarget> : fmt::formatter<std::string_view> {
  auto format(const macos::stream::window::WindowTarget& t, fmt::format_context& ctx) const {
    return fmt::format_to(ctx.out(), "WindowTarget {{ id: {}, size: {} }}", t.id,
                          macos::stream::window::name(t.size));
  }
};
