// Decoding of viewer messages and encoding of server messages, one frame payload each.
#pragma once

#include <cstdint>
#include "viewer_protocol/expected.h"
#include <memory>
#include <span>
#include <vector>

#include "viewer_protocol/errors.h"
#include "viewer_protocol/messages.h"

namespace morvi_protocol {

// Immutable and shared, so that one encoded video frame can go to every viewer without a copy.
using SharedBytes = std::shared_ptr<const std::vector<std::uint8_t>>;

// Decodes one payload (tag included). Strict: every byte must belong to the message, and
// nothing a length field says is allocated before the bytes behind it are known to be there.
Expected<ClientMessage, DecodeError> decode_client_message(std::span<const std::uint8_t> payload);

// Encodes one server message into a buffer of exactly its size.
Expected<SharedBytes, EncodeError> encode_server_message(const ServerMessage& message);

// The u32 length prefix of a string of `len` bytes, or FieldTooLong.
Expected<std::uint32_t, EncodeError> string_length(std::uint64_t len);

}  // namespace morvi_protocol
