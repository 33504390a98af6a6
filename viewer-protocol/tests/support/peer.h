// The viewer's side of the codec, for tests only: it encodes client messages and decodes
// server messages, so that both directions can be round-tripped.
#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <vector>

#include "viewer_protocol/messages.h"

namespace peer {

std::vector<std::uint8_t> encode(const morvi_protocol::ClientMessage& message);
std::optional<morvi_protocol::ServerMessage> decode(std::span<const std::uint8_t> payload);

}  // namespace peer
