// Standard base64 (RFC 4648 alphabet, "=" padding), strict on input: the whole text must be
// canonical-length base64, with no spaces, line breaks or other characters.
#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace device_key::base64 {

std::string encode(std::span<const std::uint8_t> bytes);
// Nothing when `text` is not strict base64.
std::optional<std::vector<std::uint8_t>> decode(std::string_view text);

}  // namespace device_key::base64
