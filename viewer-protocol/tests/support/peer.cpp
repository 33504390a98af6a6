#include "support/peer.h"

#include <string>

namespace peer {

using namespace morvi_protocol;

namespace {

struct Out {
  std::vector<std::uint8_t> bytes;
  template <typename T>
  void le(T v) {
    for (std::size_t i = 0; i < sizeof(T); ++i) bytes.push_back(static_cast<std::uint8_t>(v >> (8 * i)));
  }
  void u8(std::uint8_t v) { bytes.push_back(v); }
  void str(const std::string& s) {
    le(static_cast<std::uint32_t>(s.size()));
    bytes.insert(bytes.end(), s.begin(), s.end());
  }
};

struct In {
  std::span<const std::uint8_t> bytes;
  std::size_t pos = 0;
  bool ok = true;
  template <typename T>
  T le() {
    if (bytes.size() - pos < sizeof(T)) {
      ok = false;
      return 0;
    }
    T v = 0;
    for (std::size_t i = 0; i < sizeof(T); ++i) v |= static_cast<T>(static_cast<T>(bytes[pos + i]) << (8 * i));
    pos += sizeof(T);
    return v;
  }
};

}  // namespace

std::vector<std::uint8_t> encode(const ClientMessage& message) {
  Out out;
  out.u8(static_cast<std::uint8_t>(message.index() + 1));
  if (auto* m = std::get_if<Hello>(&message)) {
    out.le(m->version);
    out.str(m->token);
    out.le(m->flags);
  } else if (auto* m = std::get_if<InputBatch>(&message)) {
    out.le(static_cast<std::uint32_t>(m->events.size()));
    for (const auto& e : m->events) {
      out.u8(e.tag);
      switch (e.tag) {
        case 1:
          out.le(static_cast<std::uint16_t>(e.a));
          out.le(static_cast<std::uint16_t>(e.b));
          out.u8(e.flag);
          break;
        case 2:
          out.u8(static_cast<std::uint8_t>(e.a));
          out.u8(e.flag);
          break;
        case 5:
          out.str(e.text);
          break;
        default:
          out.le(e.a);
          out.le(e.b);
      }
    }
  } else if (auto* m = std::get_if<Report>(&message)) {
    for (std::uint32_t v : {m->displayed, m->decode_ms, m->present_ms, m->queue_depth, m->drops}) out.le(v);
    out.u8(m->visible);
  } else if (auto* m = std::get_if<KeyframeRequest>(&message)) {
    out.str(m->reason);
  } else if (auto* m = std::get_if<ClientFlagNote>(&message)) {
    out.u8(m->flag);
    out.u8(m->note.has_value());
    if (m->note) out.str(*m->note);
  } else if (auto* m = std::get_if<Ping>(&message)) {
    out.le(m->value);
  } else if (auto* m = std::get_if<ClientFlag>(&message)) {
    out.u8(m->flag);
  }
  return out.bytes;
}

std::optional<ServerMessage> decode(std::span<const std::uint8_t> payload) {
  In in{payload};
  const auto tag = in.le<std::uint8_t>();
  std::optional<ServerMessage> result;
  switch (tag) {
    case TAG_WELCOME: {
      if (in.le<std::uint16_t>() != 1 || in.le<std::uint32_t>() != 5) return std::nullopt;
      Welcome m;
      m.width = in.le<std::uint16_t>();
      m.height = in.le<std::uint16_t>();
      m.surface_gen = in.le<std::uint32_t>();
      result = m;
      break;
    }
    case TAG_VIDEO_FRAME: {
      VideoFrame m;
      m.surface_gen = in.le<std::uint32_t>();
      m.id = in.le<std::uint32_t>();
      m.pts = in.le<std::uint64_t>();
      m.key = in.le<std::uint8_t>();
      if (!in.ok) return std::nullopt;
      m.access_unit.assign(payload.begin() + static_cast<std::ptrdiff_t>(in.pos), payload.end());
      in.pos = payload.size();
      result = m;
      break;
    }
    case TAG_ERROR_MESSAGE: {
      ErrorMessage m;
      m.code = in.le<std::uint16_t>();
      const auto len = in.le<std::uint32_t>();
      if (!in.ok || payload.size() - in.pos < len) return std::nullopt;
      m.message.assign(reinterpret_cast<const char*>(payload.data() + in.pos), len);
      in.pos += len;
      result = m;
      break;
    }
    case TAG_PONG: {
      Pong m;
      m.value = in.le<std::uint64_t>();
      m.server_us = in.le<std::uint64_t>();
      result = m;
      break;
    }
    case TAG_STATS: {
      Stats m;
      m.encode_p50_us = in.le<std::uint32_t>();
      m.encode_p95_us = in.le<std::uint32_t>();
      m.capture_to_write_p50_us = in.le<std::uint32_t>();
      m.capture_to_write_p95_us = in.le<std::uint32_t>();
      m.queue_depth = in.le<std::uint32_t>();
      m.queued_bytes = in.le<std::uint32_t>();
      m.dropped_total = in.le<std::uint64_t>();
      if (in.le<std::uint32_t>() != 0 || in.le<std::uint8_t>() != 0 || in.le<std::uint8_t>() != 60) return std::nullopt;
      result = m;
      break;
    }
    default:
      return std::nullopt;
  }
  if (!in.ok || in.pos != payload.size()) return std::nullopt;
  return result;
}

}  // namespace peer
