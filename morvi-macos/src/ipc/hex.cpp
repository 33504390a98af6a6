#include "ipc/hex.h"

namespace ipc {
namespace {

int digit(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

}  // namespace

Result<std::array<double, 3>> hex(std::string_view text) {
  auto refused = [&] { return fail(error::Code::BadParams, fmt::format("Invalid color: {}", text)); };
  if (text.size() != 7 || text[0] != '#') return refused();
  std::array<double, 3> rgb{};
  for (std::size_t i = 0; i < 3; ++i) {
    int high = digit(text[1 + 2 * i]);
    int low = digit(text[2 + 2 * i]);
    if (high < 0 || low < 0) return refused();
    rgb[i] = static_cast<double>(high * 16 + low) / 255.0;
  }
  return rgb;
}

}  // namespace ipc
