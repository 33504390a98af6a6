// Attribute names and limits that several readers of another application's accessibility share,
// defined once so that every reader agrees on them.
#pragma once

#include <cstddef>
#include <string_view>

namespace macos::ax {

// How long one write to another application may block it.
inline constexpr float WRITE_TIMEOUT_S = 2.0f;
// The longest role or subrole read.
inline constexpr std::size_t ROLE_BYTES = 256;
// The most JSON one observation's tree may take.
inline constexpr std::size_t JSON_LIMIT = 786432;

inline constexpr std::string_view CHILDREN = "AXChildren";
inline constexpr std::string_view VISIBLE_ROWS = "AXVisibleRows";
inline constexpr std::string_view MENU_BAR = "AXMenuBar";

}  // namespace macos::ax
