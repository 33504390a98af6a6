#include <limits>

#include "overloaded.h"
#include "viewer_protocol/codec.h"

namespace morvi_protocol {

namespace {

// Appends little-endian fields to a buffer reserved at the message's exact size.
class Out {
 public:
  explicit Out(std::size_t size) { bytes_.reserve(size); }

  void u8(std::uint8_t v) { bytes_.push_back(v); }
  void u16(std::uint16_t v) { le(v); }
  void u32(std::uint32_t v) { le(v); }
  void u64(std::uint64_t v) { le(v); }
  void raw(const std::uint8_t* data, std::size_t n) { bytes_.insert(bytes_.end(), data, data + n); }

  SharedBytes finish() && { return std::make_shared<const std::vector<std::uint8_t>>(std::move(bytes_)); }

 private:
  template <typename T>
  void le(T v) {
    for (std::size_t i = 0; i < sizeof(T); ++i) bytes_.push_back(static_cast<std::uint8_t>(v >> (8 * i)));
  }

  std::vector<std::uint8_t> bytes_;
};

SharedBytes welcome(const Welcome& m) {
  Out out(15);
  out.u8(TAG_WELCOME);
  out.u16(1);  // protocol version
  out.u32(5);
  out.u16(m.width);
  out.u16(m.height);
  out.u32(m.surface_gen);
  return std::move(out).finish();
}

SharedBytes video_frame(const VideoFrame& m) {
  Out out(18 + m.access_unit.size());
  out.u8(TAG_VIDEO_FRAME);
  out.u32(m.surface_gen);
  out.u32(m.id);
  out.u64(m.pts);
  out.u8(m.key);
  out.raw(m.access_unit.data(), m.access_unit.size());
  return std::move(out).finish();
}

Expected<SharedBytes, EncodeError> error_message(const ErrorMessage& m) {
  auto len = string_length(m.message.size());
  if (!len) return unexpected(len.error());
  Out out(7 + m.message.size());
  out.u8(TAG_ERROR_MESSAGE);
  out.u16(m.code);
  out.u32(*len);
  out.raw(reinterpret_cast<const std::uint8_t*>(m.message.data()), m.message.size());
  return std::move(out).finish();
}

SharedBytes pong(const Pong& m) {
  Out out(17);
  out.u8(TAG_PONG);
  out.u64(m.value);
  out.u64(m.server_us);
  return std::move(out).finish();
}

SharedBytes stats(const Stats& m) {
  Out out(39);
  out.u8(TAG_STATS);
  out.u32(m.encode_p50_us);
  out.u32(m.encode_p95_us);
  out.u32(m.capture_to_write_p50_us);
  out.u32(m.capture_to_write_p95_us);
  out.u32(m.queue_depth);
  out.u32(m.queued_bytes);
  out.u64(m.dropped_total);
  out.u32(0);
  out.u8(0);
  out.u8(60);
  return std::move(out).finish();
}

}  // namespace

Expected<std::uint32_t, EncodeError> string_length(std::uint64_t len) {
  if (len > std::numeric_limits<std::uint32_t>::max()) return unexpected(FieldTooLong{len});
  return static_cast<std::uint32_t>(len);
}

Expected<SharedBytes, EncodeError> encode_server_message(const ServerMessage& message) {
  try {
    return std::visit(
        overloaded{
            [](const Welcome& m) -> Expected<SharedBytes, EncodeError> { return welcome(m); },
            [](const VideoFrame& m) -> Expected<SharedBytes, EncodeError> { return video_frame(m); },
            [](const ErrorMessage& m) { return error_message(m); },
            [](const Pong& m) -> Expected<SharedBytes, EncodeError> { return pong(m); },
            [](const Stats& m) -> Expected<SharedBytes, EncodeError> { return stats(m); },
        },
        message);
  } catch (const std::bad_alloc&) {
    // Only a field too large for memory gets here (an access unit or a message text): say how
    // long it was rather than let the exception escape.
    std::uint64_t len = 0;
    if (const auto* frame = std::get_if<VideoFrame>(&message)) len = frame->access_unit.size();
    if (const auto* error = std::get_if<ErrorMessage>(&message)) len = error->message.size();
    return unexpected(FieldTooLong{len});
  }
}

}  // namespace morvi_protocol
