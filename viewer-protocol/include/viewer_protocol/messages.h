// The messages of the viewer wire protocol: what a viewer sends (ClientMessage) and what the
// server sends (ServerMessage). Each is the payload of one viewer frame, starting with a tag byte.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <variant>
#include <vector>

namespace morvi_protocol {

// One event of an InputBatch. The server decodes events only to refuse malformed ones and then
// ignores them, so they keep the shape of the wire and no meaning:
//   tag 1: a u16, b u16, flag     tag 2: a u8, flag     tag 3, 4, 6: a u32, b u32     tag 5: text
struct InputEvent {
  std::uint8_t tag = 1;
  std::uint32_t a = 0;
  std::uint32_t b = 0;
  bool flag = false;
  std::string text;
  friend bool operator==(const InputEvent&, const InputEvent&) = default;
};

struct Hello {
  std::uint16_t version = 0;
  std::string token;
  std::uint32_t flags = 0;  // bit 0: the viewer wants Stats messages
  friend bool operator==(const Hello&, const Hello&) = default;
};

struct InputBatch {
  std::vector<InputEvent> events;
  friend bool operator==(const InputBatch&, const InputBatch&) = default;
};

struct Report {
  std::uint32_t displayed = 0;
  std::uint32_t decode_ms = 0;
  std::uint32_t present_ms = 0;
  std::uint32_t queue_depth = 0;
  std::uint32_t drops = 0;
  bool visible = false;
  friend bool operator==(const Report&, const Report&) = default;
};

struct KeyframeRequest {
  std::string reason;
  friend bool operator==(const KeyframeRequest&, const KeyframeRequest&) = default;
};

struct ClientFlagNote {
  bool flag = false;
  std::optional<std::string> note;
  friend bool operator==(const ClientFlagNote&, const ClientFlagNote&) = default;
};

struct Ping {
  std::uint64_t value = 0;
  friend bool operator==(const Ping&, const Ping&) = default;
};

struct ClientFlag {
  bool flag = false;
  friend bool operator==(const ClientFlag&, const ClientFlag&) = default;
};

// Tags 1 to 7 in this order.
using ClientMessage = std::variant<Hello, InputBatch, Report, KeyframeRequest, ClientFlagNote, Ping, ClientFlag>;

// Tag 1. The protocol version (1) and the constant 5 that follow the tag are written by the encoder.
struct Welcome {
  std::uint16_t width = 0;
  std::uint16_t height = 0;
  std::uint32_t surface_gen = 0;
  friend bool operator==(const Welcome&, const Welcome&) = default;
};

// Tag 2. The access unit is H.264 in Annex B form and runs to the end of the payload.
struct VideoFrame {
  std::uint32_t surface_gen = 0;
  std::uint32_t id = 0;
  std::uint64_t pts = 0;  // microseconds
  std::uint8_t key = 0;   // 1 for a key frame
  std::vector<std::uint8_t> access_unit;
  friend bool operator==(const VideoFrame&, const VideoFrame&) = default;
};

// Tag 8.
struct ErrorMessage {
  std::uint16_t code = 0;
  std::string message;
  friend bool operator==(const ErrorMessage&, const ErrorMessage&) = default;
};

// Tag 9.
struct Pong {
  std::uint64_t value = 0;      // the Ping's value
  std::uint64_t server_us = 0;  // the server's clock
  friend bool operator==(const Pong&, const Pong&) = default;
};

// Tag 10. The trailing constants (a u32 0, a u8 0 and a u8 60) are written by the encoder.
struct Stats {
  std::uint32_t encode_p50_us = 0;
  std::uint32_t encode_p95_us = 0;
  std::uint32_t capture_to_write_p50_us = 0;
  std::uint32_t capture_to_write_p95_us = 0;
  std::uint32_t queue_depth = 0;
  std::uint32_t queued_bytes = 0;
  std::uint64_t dropped_total = 0;
  friend bool operator==(const Stats&, const Stats&) = default;
};

using ServerMessage = std::variant<Welcome, VideoFrame, ErrorMessage, Pong, Stats>;

inline constexpr std::uint8_t TAG_HELLO = 1;
inline constexpr std::uint8_t TAG_INPUT_BATCH = 2;
inline constexpr std::uint8_t TAG_REPORT = 3;
inline constexpr std::uint8_t TAG_KEYFRAME_REQUEST = 4;
inline constexpr std::uint8_t TAG_CLIENT_FLAG_NOTE = 5;
inline constexpr std::uint8_t TAG_PING = 6;
inline constexpr std::uint8_t TAG_CLIENT_FLAG = 7;

inline constexpr std::uint8_t TAG_WELCOME = 1;
inline constexpr std::uint8_t TAG_VIDEO_FRAME = 2;
inline constexpr std::uint8_t TAG_ERROR_MESSAGE = 8;
inline constexpr std::uint8_t TAG_PONG = 9;
inline constexpr std::uint8_t TAG_STATS = 10;

}  // namespace morvi_protocol
