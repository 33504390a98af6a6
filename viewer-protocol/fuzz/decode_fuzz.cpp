// Arbitrary bytes into the viewer message decoder. Beyond not crashing and not allocating without
// bound (the run's -malloc_limit_mb catches that), two properties must hold: a decoded message
// encodes back to exactly the input (decoding is strict, so the wire form is unique), and an
// error's offset lies within the payload.
#include <cstdint>
#include <cstdlib>
#include <span>
#include <variant>

#include "support/peer.h"
#include "viewer_protocol/codec.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::span<const std::uint8_t> payload(data, size);
  auto decoded = morvi_protocol::decode_client_message(payload);
  if (decoded) {
    const auto again = peer::encode(*decoded);
    if (again.size() != size || !std::equal(again.begin(), again.end(), payload.begin())) std::abort();
    return 0;
  }
  const auto& error = decoded.error();
  if (morvi_protocol::to_string(error).empty()) std::abort();
  std::visit(
      [size](const auto& e) {
        if constexpr (requires { e.offset; }) {
          if (e.offset > size) std::abort();
        }
      },
      error);
  if (const auto* trailing = std::get_if<morvi_protocol::TrailingBytes>(&error); trailing && trailing->offset >= size) {
    std::abort();
  }
  return 0;
}
