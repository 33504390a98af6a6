#include "viewer_protocol/codec.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "support/peer.h"

namespace {

using namespace morvi_protocol;
using Bytes = std::vector<std::uint8_t>;

Bytes cat(std::initializer_list<Bytes> parts) {
  Bytes out;
  for (const auto& p : parts) out.insert(out.end(), p.begin(), p.end());
  return out;
}
Bytes text(std::string_view s) { return Bytes(s.begin(), s.end()); }

TEST(ClientMessages, DecodeByteExactAndRoundTrip) {
  struct Case {
    const char* name;
    Bytes wire;
    ClientMessage message;
  };
  const Case cases[] = {
      {"hello", cat({{1, 0x01, 0x00, 3, 0, 0, 0}, text("abc"), {0x01, 0x00, 0x00, 0x80}}),
       Hello{1, "abc", 0x80000001u}},
      {"hello with empty token and version 0", {1, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0}, Hello{0, "", 0}},
      {"hello with a multi-byte token", cat({{1, 2, 0, 6, 0, 0, 0}, text("h\xC3\xA9\xE2\x82"), {0xAC}, {0, 0, 0, 0}}),
       Hello{2, "h\xC3\xA9\xE2\x82\xAC", 0}},
      {"empty input batch", {2, 0, 0, 0, 0}, InputBatch{}},
      {"input batch of every event",
       cat({{2, 6, 0, 0, 0},
            {1, 0x34, 0x12, 0x78, 0x56, 1},
            {2, 0xFE, 0},
            {3, 1, 0, 0, 0, 0xFF, 0xFF, 0xFF, 0xFF},
            {4, 2, 0, 0, 0, 3, 0, 0, 0},
            {5, 2, 0, 0, 0, 'h', 'i'},
            {6, 0, 0, 0, 0x80, 9, 0, 0, 0}}),
       InputBatch{{InputEvent{1, 0x1234, 0x5678, true, ""}, InputEvent{2, 0xFE, 0, false, ""},
                   InputEvent{3, 1, 0xFFFFFFFFu, false, ""}, InputEvent{4, 2, 3, false, ""},
                   InputEvent{5, 0, 0, false, "hi"}, InputEvent{6, 0x80000000u, 9, false, ""}}}},
      {"report", {3, 1, 0, 0, 0, 2, 0, 0, 0, 3, 0, 0, 0, 4, 0, 0, 0, 0xFF, 0xFF, 0xFF, 0xFF, 1},
       Report{1, 2, 3, 4, 0xFFFFFFFFu, true}},
      {"keyframe request", cat({{4, 4, 0, 0, 0}, text("lost")}), KeyframeRequest{"lost"}},
      {"keyframe request with empty reason", {4, 0, 0, 0, 0}, KeyframeRequest{""}},
      {"flag note without note", {5, 1, 0}, ClientFlagNote{true, std::nullopt}},
      {"flag note with note", cat({{5, 0, 1, 2, 0, 0, 0}, text("ok")}), ClientFlagNote{false, "ok"}},
      {"flag note with empty note", {5, 0, 1, 0, 0, 0, 0}, ClientFlagNote{false, ""}},
      {"ping", {6, 8, 7, 6, 5, 4, 3, 2, 1}, Ping{0x0102030405060708ull}},
      {"flag", {7, 0}, ClientFlag{false}},
  };
  for (const auto& c : cases) {
    auto decoded = decode_client_message(c.wire);
    ASSERT_TRUE(decoded.has_value()) << c.name << ": " << to_string(decoded.error());
    EXPECT_EQ(*decoded, c.message) << c.name;
    EXPECT_EQ(peer::encode(c.message), c.wire) << c.name;
  }
}

TEST(ClientMessages, MalformedPayloads) {
  struct Case {
    const char* name;
    Bytes wire;
    DecodeError error;
  };
  const Case cases[] = {
      {"empty", {}, Truncated{0}},
      {"tag 0", {0}, UnknownMessage{0}},
      {"tag 8", {8}, UnknownMessage{8}},
      {"tag 255 with a body", {255, 1, 2}, UnknownMessage{255}},
      {"hello of 1 byte", {1}, Truncated{1}},
      {"hello of 2 bytes", {1, 1}, Truncated{1}},
      {"hello of 3 bytes", {1, 1, 0}, Truncated{3}},
      {"hello of 6 bytes", {1, 1, 0, 0, 0, 0}, Truncated{3}},
      {"token runs past the end", {1, 1, 0, 4, 0, 0, 0, 'a', 'b', 'c'}, Truncated{7}},
      {"token length 2^32-1", {1, 1, 0, 0xFF, 0xFF, 0xFF, 0xFF, 'a'}, Truncated{7}},
      {"hello without flags", cat({{1, 1, 0, 3, 0, 0, 0}, text("abc")}), Truncated{10}},
      {"hello with half the flags", cat({{1, 1, 0, 3, 0, 0, 0}, text("abc"), {0, 0}}), Truncated{10}},
      {"token's third byte is 0xFF", {1, 1, 0, 3, 0, 0, 0, 'a', 'b', 0xFF, 0, 0, 0, 0}, InvalidUtf8{9}},
      {"token with a cut character", {1, 1, 0, 3, 0, 0, 0, 'a', 0xE2, 0x82, 0, 0, 0, 0}, InvalidUtf8{8}},
      {"token with an overlong slash", {1, 1, 0, 2, 0, 0, 0, 0xC0, 0xAF, 0, 0, 0, 0}, InvalidUtf8{7}},
      {"token with a surrogate", {1, 1, 0, 3, 0, 0, 0, 0xED, 0xA0, 0x80, 0, 0, 0, 0}, InvalidUtf8{7}},
      {"token above U+10FFFF", {1, 1, 0, 4, 0, 0, 0, 0xF4, 0x90, 0x80, 0x80, 0, 0, 0, 0}, InvalidUtf8{7}},
      {"bad utf-8 before missing flags", {1, 1, 0, 1, 0, 0, 0, 0x80}, InvalidUtf8{7}},
      {"hello with a trailing byte", {1, 1, 0, 0, 0, 0, 0, 0, 0, 0, 0, 9}, TrailingBytes{11}},
      {"input batch without count", {2, 1, 0}, Truncated{1}},
      {"input batch count 1 and no event", {2, 1, 0, 0, 0}, Truncated{5}},
      {"event tag 7", {2, 1, 0, 0, 0, 7, 0, 0}, InvalidValue{5, 7}},
      {"event tag 0", {2, 1, 0, 0, 0, 0}, InvalidValue{5, 0}},
      {"second event missing", {2, 2, 0, 0, 0, 2, 1, 0}, Truncated{8}},
      {"event 1 cut in its second field", {2, 1, 0, 0, 0, 1, 1, 0, 2}, Truncated{8}},
      {"event 1 with a bool of 2", {2, 1, 0, 0, 0, 1, 1, 0, 2, 0, 2}, InvalidValue{10, 2}},
      {"event 2 with a bool of 255", {2, 1, 0, 0, 0, 2, 1, 255}, InvalidValue{7, 255}},
      {"event 3 cut", {2, 1, 0, 0, 0, 3, 1, 0, 0, 0, 1}, Truncated{10}},
      {"event 5 text runs past the end", {2, 1, 0, 0, 0, 5, 9, 0, 0, 0, 'x'}, Truncated{10}},
      {"event 5 with bad utf-8", {2, 1, 0, 0, 0, 5, 2, 0, 0, 0, 'x', 0xFE}, InvalidUtf8{11}},
      {"huge count, few bytes", {2, 0xFF, 0xFF, 0xFF, 0xFF, 2, 0, 0, 2, 0}, Truncated{10}},
      {"input batch with a trailing byte", {2, 0, 0, 0, 0, 0}, TrailingBytes{5}},
      {"report of 1 byte", {3}, Truncated{1}},
      {"report of 4 bytes", {3, 0, 0, 0}, Truncated{1}},
      {"report of 5 bytes", {3, 0, 0, 0, 0}, Truncated{5}},
      {"report of 17 bytes", Bytes(17, 3), Truncated{17}},
      {"report of 20 bytes", Bytes(20, 3), Truncated{17}},
      {"report of 21 bytes", Bytes(21, 3), Truncated{21}},
      {"report with visible 2", cat({{3}, Bytes(20, 0), {2}}), InvalidValue{21, 2}},
      {"report of 23 bytes", cat({{3}, Bytes(20, 0), {1, 0}}), TrailingBytes{22}},
      {"keyframe request without length", {4, 1}, Truncated{1}},
      {"keyframe reason runs past the end", {4, 2, 0, 0, 0, 'a'}, Truncated{5}},
      {"flag note of 1 byte", {5}, Truncated{1}},
      {"flag note without presence", {5, 1}, Truncated{2}},
      {"flag note with bool 2", {5, 2, 0}, InvalidValue{1, 2}},
      {"flag note presence 1, no string", {5, 1, 1}, Truncated{3}},
      {"flag note presence 2", {5, 1, 2}, InvalidValue{2, 2}},
      {"flag note string runs past the end", {5, 1, 1, 1, 0, 0, 0}, Truncated{7}},
      {"flag note with a trailing byte", {5, 1, 0, 0}, TrailingBytes{3}},
      {"ping of 1 byte", {6}, Truncated{1}},
      {"ping of 8 bytes", {6, 1, 2, 3, 4, 5, 6, 7}, Truncated{1}},
      {"ping of 10 bytes", {6, 1, 2, 3, 4, 5, 6, 7, 8, 9}, TrailingBytes{9}},
      {"flag of 1 byte", {7}, Truncated{1}},
      {"flag 2", {7, 2}, InvalidValue{1, 2}},
      {"flag with a trailing byte", {7, 1, 1}, TrailingBytes{2}},
  };
  for (const auto& c : cases) {
    auto decoded = decode_client_message(c.wire);
    ASSERT_FALSE(decoded.has_value()) << c.name;
    EXPECT_EQ(decoded.error(), c.error) << c.name << ": got " << to_string(decoded.error());
  }
}

TEST(ServerMessages, EncodeByteExactAndRoundTrip) {
  struct Case {
    const char* name;
    ServerMessage message;
    Bytes wire;
  };
  const Case cases[] = {
      {"welcome", Welcome{1920, 1080, 0xA1B2C3D4u},
       {1, 1, 0, 5, 0, 0, 0, 0x80, 0x07, 0x38, 0x04, 0xD4, 0xC3, 0xB2, 0xA1}},
      {"video frame", VideoFrame{7, 0x01020304u, 0x1122334455667788ull, 1, {0, 0, 0, 1, 0x65, 0x88}},
       {2, 7, 0, 0, 0, 4, 3, 2, 1, 0x88, 0x77, 0x66, 0x55, 0x44, 0x33, 0x22, 0x11, 1, 0, 0, 0, 1, 0x65, 0x88}},
      {"video frame with empty access unit", VideoFrame{0, 0, 0, 0, {}}, Bytes(cat({{2}, Bytes(17, 0)}))},
      {"error message", ErrorMessage{5, "No stream"},
       cat({{8, 5, 0, 9, 0, 0, 0}, text("No stream")})},
      {"error message with empty text", ErrorMessage{1, ""}, {8, 1, 0, 0, 0, 0, 0}},
      {"pong", Pong{0x0102030405060708ull, 42},
       {9, 8, 7, 6, 5, 4, 3, 2, 1, 42, 0, 0, 0, 0, 0, 0, 0}},
      {"stats", Stats{1, 2, 3, 4, 5, 6, 0x0100000000000007ull},
       {10, 1, 0, 0, 0, 2, 0, 0, 0, 3, 0, 0, 0, 4, 0, 0, 0, 5, 0, 0, 0, 6, 0, 0, 0,
        7, 0, 0, 0, 0, 0, 0, 1, 0, 0, 0, 0, 0, 60}},
  };
  for (const auto& c : cases) {
    auto encoded = encode_server_message(c.message);
    ASSERT_TRUE(encoded.has_value()) << c.name;
    EXPECT_EQ(**encoded, c.wire) << c.name;
    EXPECT_EQ((*encoded)->capacity(), c.wire.size()) << c.name << ": allocated at exactly its size";
    EXPECT_EQ(peer::decode(**encoded), c.message) << c.name;
  }
  const auto stats = *encode_server_message(Stats{});
  EXPECT_EQ(stats->size(), 39u);
  EXPECT_EQ(Bytes(stats->end() - 2, stats->end()), (Bytes{0, 60}));
  const auto welcome = *encode_server_message(Welcome{});
  EXPECT_EQ(Bytes(welcome->begin() + 1, welcome->begin() + 7), (Bytes{1, 0, 5, 0, 0, 0}));
}

TEST(Errors, DebugTexts) {
  EXPECT_EQ(to_string(DecodeError{Truncated{5}}), "Truncated { offset: 5 }");
  EXPECT_EQ(to_string(DecodeError{UnknownMessage{8}}), "UnknownMessage { tag: 8 }");
  EXPECT_EQ(to_string(DecodeError{InvalidValue{21, 2}}), "InvalidValue { offset: 21, value: 2 }");
  EXPECT_EQ(to_string(DecodeError{InvalidUtf8{9}}), "InvalidUtf8 { offset: 9 }");
  EXPECT_EQ(to_string(DecodeError{TrailingBytes{22}}), "TrailingBytes { offset: 22 }");
  EXPECT_EQ(to_string(EncodeError{FieldTooLong{4294967296ull}}), "FieldTooLong { len: 4294967296 }");
}

TEST(Errors, StringLengthLimit) {
  EXPECT_EQ(string_length(4294967295ull), 4294967295u);
  ASSERT_FALSE(string_length(4294967296ull).has_value());
  EXPECT_EQ(string_length(4294967296ull).error(), EncodeError{FieldTooLong{4294967296ull}});
}

}  // namespace
