#include <algorithm>

#include "viewer_protocol/codec.h"
#include "viewer_protocol/cursor.h"

namespace morvi_protocol {

namespace {

template <typename T>
using Decoded = Expected<T, DecodeError>;

// Shorthand: evaluate a read, return its error from the enclosing function.
#define MORVI_READ(var, expr)                                  \
  auto var = (expr);                                           \
  if (!var) return unexpected(std::move(var).error())

// Fixed-size messages are checked whole first, so the error names their first missing field.
std::optional<DecodeError> missing_field(std::size_t length, std::initializer_list<std::size_t> field_ends,
                                         std::size_t first_offset) {
  std::size_t start = first_offset;
  for (std::size_t end : field_ends) {
    if (length < end) return Truncated{start};
    start = end;
  }
  return std::nullopt;
}

Decoded<Hello> hello(Cursor& in) {
  MORVI_READ(version, in.u16());
  MORVI_READ(token, in.string());
  MORVI_READ(flags, in.u32());
  return Hello{*version, std::move(*token), *flags};
}

Decoded<InputEvent> input_event(Cursor& in) {
  const std::size_t at = in.position();
  MORVI_READ(tag, in.u8());
  InputEvent event;
  event.tag = *tag;
  switch (*tag) {
    case 1: {
      MORVI_READ(a, in.u16());
      MORVI_READ(b, in.u16());
      MORVI_READ(flag, in.boolean());
      event.a = *a;
      event.b = *b;
      event.flag = *flag;
      return event;
    }
    case 2: {
      MORVI_READ(a, in.u8());
      MORVI_READ(flag, in.boolean());
      event.a = *a;
      event.flag = *flag;
      return event;
    }
    case 3:
    case 4:
    case 6: {
      MORVI_READ(a, in.u32());
      MORVI_READ(b, in.u32());
      event.a = *a;
      event.b = *b;
      return event;
    }
    case 5: {
      MORVI_READ(text, in.string());
      event.text = std::move(*text);
      return event;
    }
    default:
      return unexpected(InvalidValue{at, *tag});
  }
}

Decoded<InputBatch> input_batch(Cursor& in) {
  MORVI_READ(count, in.u32());
  InputBatch batch;
  // The smallest event takes 3 bytes: a count larger than the payload could hold reserves no
  // more than the bytes could fill.
  const std::size_t fits = in.remaining() / 3;
  batch.events.reserve(std::min<std::size_t>(*count, fits));
  for (std::uint32_t i = 0; i < *count; ++i) {
    MORVI_READ(event, input_event(in));
    batch.events.push_back(std::move(*event));
  }
  return batch;
}

Decoded<Report> report(Cursor& in) {
  if (auto missing = missing_field(in.bytes().size(), {5, 9, 13, 17, 21, 22}, 1)) return unexpected(*missing);
  Report r;
  r.displayed = *in.u32();
  r.decode_ms = *in.u32();
  r.present_ms = *in.u32();
  r.queue_depth = *in.u32();
  r.drops = *in.u32();
  MORVI_READ(visible, in.boolean());
  r.visible = *visible;
  return r;
}

Decoded<KeyframeRequest> keyframe_request(Cursor& in) {
  MORVI_READ(reason, in.string());
  return KeyframeRequest{std::move(*reason)};
}

Decoded<ClientFlagNote> client_flag_note(Cursor& in) {
  MORVI_READ(flag, in.boolean());
  MORVI_READ(note, in.optional_string());
  return ClientFlagNote{*flag, std::move(*note)};
}

Decoded<Ping> ping(Cursor& in) {
  if (auto missing = missing_field(in.bytes().size(), {9}, 1)) return unexpected(*missing);
  return Ping{*in.u64()};
}

Decoded<ClientFlag> client_flag(Cursor& in) {
  if (auto missing = missing_field(in.bytes().size(), {2}, 1)) return unexpected(*missing);
  MORVI_READ(flag, in.boolean());
  return ClientFlag{*flag};
}

template <typename T>
Decoded<ClientMessage> widen(Decoded<T>&& decoded) {
  if (!decoded) return unexpected(std::move(decoded).error());
  return ClientMessage{std::move(*decoded)};
}

Decoded<ClientMessage> body(std::uint8_t tag, Cursor& in) {
  switch (tag) {
    case TAG_HELLO:
      return widen(hello(in));
    case TAG_INPUT_BATCH:
      return widen(input_batch(in));
    case TAG_REPORT:
      return widen(report(in));
    case TAG_KEYFRAME_REQUEST:
      return widen(keyframe_request(in));
    case TAG_CLIENT_FLAG_NOTE:
      return widen(client_flag_note(in));
    case TAG_PING:
      return widen(ping(in));
    case TAG_CLIENT_FLAG:
      return widen(client_flag(in));
    default:
      return unexpected(UnknownMessage{tag});
  }
}

#undef MORVI_READ

}  // namespace

Expected<ClientMessage, DecodeError> decode_client_message(std::span<const std::uint8_t> payload) {
  if (payload.empty()) return unexpected(Truncated{0});
  Cursor in(payload);
  const std::uint8_t tag = *in.u8();
  auto message = body(tag, in);
  if (!message) return message;
  if (in.remaining() != 0) return unexpected(TrailingBytes{in.position()});
  return message;
}

}  // namespace morvi_protocol
