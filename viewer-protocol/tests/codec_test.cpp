#include "viewer_protocol/codec.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cctype>
#include <cmath>
#include <deque>
#include <filesystem>
#include <fstream>
#include <map>
#include <optional>
#include <regex>
#include <set>
#include <sstream>
#include <string>
#include <tuple>
#include <utility>
#include <vector>

#include "strict_decoder.h"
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

// The viewer protocol's page, docs/viewer-protocol.md. Every `viewer-bytes` block of its worked
// exchange is read as the page shows it (a heading line per direction, then lines of hex bytes, each
// field's first line annotated "name: value"), cut into frames, and each message decoded: the
// viewer's by this codec, the server's by the test peer, which this codec must encode back to the
// very same bytes. The fields a message decodes to, in wire order, must be the annotations of its
// lines ("decodes as" and the error's text for a message the codec refuses). Across messages, each
// Pong echoes the Ping before it, each ErrorMessage 4 names the error of a refused frame, and one
// surface_gen runs through the exchange; the video decodes strictly at the Welcome's size, and under
// a heading that gives the window's size ("the window at W x H points") each picture is the window's
// pattern. The page's message tables must give each field where this codec puts it.
namespace page {

using Field = std::pair<std::string, std::string>;
using Fields = std::vector<Field>;

struct Line {
  std::size_t place = 0;  // line number on the page
  Bytes bytes;
  std::string name, value;  // the annotation; empty when the line continues the field above
};

struct Run {
  bool from_viewer = true;
  std::string heading;
  std::vector<Line> lines;
};

std::string in_quotes(std::string_view s) { return "\"" + std::string(s) + "\""; }
std::string number(std::uint64_t v) { return std::to_string(v); }

// "name: value rest": the value is a quoted string or one word; what follows it is a comment.
bool annotation(std::string_view text, Line& line) {
  const auto colon = text.find(": ");
  if (colon == std::string_view::npos) return false;
  line.name = std::string(text.substr(0, colon));
  std::string_view rest = text.substr(colon + 2);
  if (!rest.empty() && rest.front() == '"') {
    const auto end = rest.find('"', 1);
    if (end == std::string_view::npos) return false;
    line.value = std::string(rest.substr(0, end + 1));
  } else {
    line.value = std::string(rest.substr(0, rest.find(' ')));
  }
  return !line.name.empty() && !line.value.empty();
}

// The runs of every `viewer-bytes` block; a line the format does not know fails the test.
std::vector<Run> runs_in(const std::string& text) {
  std::vector<Run> runs;
  std::istringstream in(text);
  std::string raw;
  bool inside = false;
  for (std::size_t place = 1; std::getline(in, raw); ++place) {
    if (!inside) {
      inside = raw == "```viewer-bytes";
      continue;
    }
    if (raw == "```") {
      inside = false;
      continue;
    }
    if (raw.empty()) continue;
    if (raw.starts_with("# ")) {
      const bool viewer = raw.starts_with("# viewer to server");
      EXPECT_TRUE(viewer || raw.starts_with("# server to viewer")) << "line " << place << ": " << raw;
      runs.push_back(Run{viewer, raw, {}});
      continue;
    }
    Line line{place, {}, {}, {}};
    std::size_t at = 0;
    while (at + 1 < raw.size() && std::isxdigit(static_cast<unsigned char>(raw[at])) &&
           std::isxdigit(static_cast<unsigned char>(raw[at + 1])) && (at + 2 == raw.size() || raw[at + 2] == ' ')) {
      line.bytes.push_back(static_cast<std::uint8_t>(std::stoi(raw.substr(at, 2), nullptr, 16)));
      at += 3;
      if (at < raw.size() && raw[at] == ' ') break;  // two blanks end the bytes
    }
    const auto note = raw.find_first_not_of(' ', std::min(at, raw.size()));
    const bool annotated = note != std::string::npos && annotation(std::string_view(raw).substr(note), line);
    EXPECT_FALSE(line.bytes.empty() || runs.empty() || (note != std::string::npos && !annotated))
        << "line " << place << " is neither a heading nor bytes with an annotation: " << raw;
    if (!runs.empty() && !line.bytes.empty()) runs.back().lines.push_back(std::move(line));
  }
  EXPECT_FALSE(inside) << "a viewer-bytes block is not closed";
  return runs;
}

Fields of(const ClientMessage& message) {
  Fields f;
  const auto add = [&](std::string name, std::string value) { f.emplace_back(std::move(name), std::move(value)); };
  const auto text = [&](const std::string& name, const std::string& s) {
    add(name + " length", number(s.size()));
    add(name, in_quotes(s));
  };
  add("tag", number(message.index() + 1));
  if (const auto* m = std::get_if<Hello>(&message)) {
    add("version", number(m->version));
    text("token", m->token);
    add("flags", number(m->flags));
  } else if (const auto* m = std::get_if<InputBatch>(&message)) {
    add("count", number(m->events.size()));
  } else if (const auto* m = std::get_if<Report>(&message)) {
    add("displayed", number(m->displayed));
    add("decode_ms", number(m->decode_ms));
    add("present_ms", number(m->present_ms));
    add("queue_depth", number(m->queue_depth));
    add("drops", number(m->drops));
    add("visible", number(m->visible));
  } else if (const auto* m = std::get_if<KeyframeRequest>(&message)) {
    text("reason", m->reason);
  } else if (const auto* m = std::get_if<ClientFlagNote>(&message)) {
    add("flag", number(m->flag));
    add("present", number(m->note.has_value()));
    if (m->note) text("note", *m->note);
  } else if (const auto* m = std::get_if<Ping>(&message)) {
    add("value", number(m->value));
  } else if (const auto* m = std::get_if<ClientFlag>(&message)) {
    add("flag", number(m->flag));
  }
  return f;
}

// NAL unit types of an access unit, each behind its 4-byte start code; the offsets of the codes.
std::vector<std::pair<std::size_t, int>> nal_units(const Bytes& au) {
  std::vector<std::pair<std::size_t, int>> units;
  for (std::size_t i = 0; i + 4 < au.size(); ++i) {
    if (au[i] == 0 && au[i + 1] == 0 && au[i + 2] == 0 && au[i + 3] == 1) units.emplace_back(i, au[i + 4] & 0x1F);
  }
  return units;
}

Fields of(const ServerMessage& message) {
  Fields f;
  const auto add = [&](std::string name, std::string value) { f.emplace_back(std::move(name), std::move(value)); };
  if (const auto* m = std::get_if<Welcome>(&message)) {
    add("tag", "1");
    add("version", "1");
    add("reserved", "5");
    add("width", number(m->width));
    add("height", number(m->height));
    add("surface_gen", number(m->surface_gen));
  } else if (const auto* m = std::get_if<VideoFrame>(&message)) {
    add("tag", "2");
    add("surface_gen", number(m->surface_gen));
    add("id", number(m->id));
    add("pts", number(m->pts));
    add("key", number(m->key));
    for (const auto& unit : nal_units(m->access_unit)) add("nal", number(unit.second));
  } else if (const auto* m = std::get_if<ErrorMessage>(&message)) {
    add("tag", "8");
    add("code", number(m->code));
    add("message length", number(m->message.size()));
    add("message", in_quotes(m->message));
  } else if (const auto* m = std::get_if<Pong>(&message)) {
    add("tag", "9");
    add("value", number(m->value));
    add("server_us", number(m->server_us));
  } else if (const auto* m = std::get_if<Stats>(&message)) {
    add("tag", "10");
    add("encode_p50_us", number(m->encode_p50_us));
    add("encode_p95_us", number(m->encode_p95_us));
    add("capture_to_write_p50_us", number(m->capture_to_write_p50_us));
    add("capture_to_write_p95_us", number(m->capture_to_write_p95_us));
    add("queue_depth", number(m->queue_depth));
    add("queued_bytes", number(m->queued_bytes));
    add("dropped_total", number(m->dropped_total));
    for (const char* constant : {"0", "0", "60"}) add("reserved", constant);
  }
  return f;
}

std::string read_page() {
  std::ifstream in(std::filesystem::path(MORVI_DOCS_DIR) / "viewer-protocol.md", std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), {});
}

// The window the exchange streams: TextEdit's on the default simulated desktop.
constexpr std::uint32_t WINDOW = 1002;

// The luma of pixel (i, j) of a width x height picture that shows the window, w x h points, fitted
// into it and centred, black around it.
double window_luma(int width, int height, double w, double h, int i, int j) {
  const double s = std::min(width / w, height / h);
  const double x = (i + 0.5 - (width - s * w) / 2) / s, y = (j + 0.5 - (height - s * h) / 2) / s;
  if (x < 0 || y < 0 || x >= w || y >= h) return 16;
  return test::pattern_luma(WINDOW, x, y);
}

// What the messages so far have set up for the ones that follow.
struct Exchange {
  std::optional<Welcome> welcome;
  std::optional<std::uint32_t> surface_gen;
  std::optional<std::uint64_t> ping;  // a Ping's value not answered yet
  std::deque<std::string> refused;    // errors of the viewer's frames not answered yet
  std::optional<VideoFrame> video;    // the latest video frame
  test::StrictDecoder decoder;
  std::set<std::string> shown;        // what the exchange shows, for the end's check
};

void follow(const ClientMessage& message, Exchange& x) {
  x.shown.insert(std::string("viewer ") + std::to_string(message.index() + 1));
  if (const auto* ping = std::get_if<Ping>(&message)) x.ping = ping->value;
}

void follow(const ServerMessage& message, const Run& run, std::size_t place, Exchange& x) {
  const auto same_generation = [&](std::uint32_t gen) {
    if (!x.surface_gen) x.surface_gen = gen;
    EXPECT_EQ(gen, *x.surface_gen) << "page line " << place << ": one surface_gen runs through the exchange";
  };
  if (const auto* welcome = std::get_if<Welcome>(&message)) {
    x.shown.insert("Welcome");
    x.welcome = *welcome;
    same_generation(welcome->surface_gen);
  } else if (const auto* video = std::get_if<VideoFrame>(&message)) {
    x.shown.insert(video->key ? "key frame" : "delta frame");
    same_generation(video->surface_gen);
    if (x.video) {
      EXPECT_GT(video->id, x.video->id) << "page line " << place;
      EXPECT_GT(video->pts, x.video->pts) << "page line " << place;
    }
    x.video = *video;
    ASSERT_TRUE(x.welcome) << "page line " << place << ": a video frame before the Welcome";
    const auto picture = x.decoder.decode(video->access_unit);
    ASSERT_TRUE(picture) << "page line " << place;
    EXPECT_EQ(picture->key, video->key != 0) << "page line " << place;
    EXPECT_EQ(picture->width, x.welcome->width) << "page line " << place;
    EXPECT_EQ(picture->height, x.welcome->height) << "page line " << place;
    static const std::regex size_given(R"(the window at (\d+) x (\d+) points)");
    if (std::smatch m; std::regex_search(run.heading, m, size_given)) {
      const double w = std::stod(m[1]), h = std::stod(m[2]);
      double worst = 0;
      int worst_i = 0, worst_j = 0;
      for (int j = 0; j < picture->height; ++j) {
        for (int i = 0; i < picture->width; ++i) {
          const double off = std::abs(picture->luma[static_cast<std::size_t>(j * picture->width + i)] -
                                      window_luma(picture->width, picture->height, w, h, i, j));
          if (off > worst) std::tie(worst, worst_i, worst_j) = std::tuple(off, i, j);
        }
      }
      EXPECT_LE(worst, 4) << "page line " << place << ": pixel " << worst_i << ", " << worst_j
                          << " is not the pattern of the window at " << w << " x " << h << " points";
    }
  } else if (const auto* error = std::get_if<ErrorMessage>(&message)) {
    if (error->code != 4) return;
    x.shown.insert("ErrorMessage 4");
    ASSERT_FALSE(x.refused.empty()) << "page line " << place << ": ErrorMessage 4 without a refused frame";
    EXPECT_EQ(error->message, "Client message decode failed: " + x.refused.front()) << "page line " << place;
    x.refused.pop_front();
  } else if (const auto* pong = std::get_if<Pong>(&message)) {
    x.shown.insert("Pong");
    ASSERT_TRUE(x.ping) << "page line " << place << ": a Pong without a Ping";
    EXPECT_EQ(pong->value, *x.ping) << "page line " << place << ": the Pong echoes the Ping";
    x.ping.reset();
  } else if (std::holds_alternative<Stats>(message)) {
    x.shown.insert("Stats");
  }
}

}  // namespace page

TEST(ViewerProtocolPage, EveryMessageOfTheWorkedExchangeIsWhatItsNotesSay) {
  const auto runs = page::runs_in(page::read_page());
  ASSERT_FALSE(runs.empty()) << "no viewer-bytes block in docs/viewer-protocol.md";
  page::Exchange exchange;
  for (const auto& run : runs) {
    Bytes bytes;
    std::vector<std::size_t> starts;  // where each line's bytes begin in `bytes`
    for (const auto& line : run.lines) {
      starts.push_back(bytes.size());
      bytes.insert(bytes.end(), line.bytes.begin(), line.bytes.end());
    }
    std::size_t at = 0, next_line = 0;
    while (at < bytes.size()) {
      ASSERT_GE(bytes.size() - at, 5u) << "a frame header is cut, page line " << run.lines[next_line].place;
      const std::uint8_t kind = bytes[at];
      const std::uint32_t length = static_cast<std::uint32_t>(bytes[at + 1] | bytes[at + 2] << 8 | bytes[at + 3] << 16 |
                                                              static_cast<std::uint32_t>(bytes[at + 4]) << 24);
      ASSERT_LE(length, bytes.size() - at - 5) << "a frame runs past its block, page line " << run.lines[next_line].place;
      const Bytes payload(bytes.begin() + static_cast<std::ptrdiff_t>(at + 5),
                          bytes.begin() + static_cast<std::ptrdiff_t>(at + 5 + length));
      const std::size_t first_line = next_line, end = at + 5 + length;
      const std::size_t place = run.lines[first_line].place;

      // The annotations of the frame's lines; a line must not straddle two frames.
      page::Fields shown;
      for (; next_line < run.lines.size() && starts[next_line] < end; ++next_line) {
        const auto& line = run.lines[next_line];
        ASSERT_LE(starts[next_line] + line.bytes.size(), end) << "page line " << line.place << " straddles two frames";
        if (line.name.empty()) continue;
        shown.emplace_back(line.name, line.value);
        if (line.name == "nal") {
          // A NAL unit's annotation stands on the line that starts with its start code.
          EXPECT_TRUE(line.bytes.size() >= 5 && line.bytes[0] == 0 && line.bytes[1] == 0 && line.bytes[2] == 0 &&
                      line.bytes[3] == 1)
              << "page line " << line.place;
        }
      }

      page::Fields decoded{{"kind", page::number(kind)}, {"length", page::number(length)}};
      if (kind == 2) {
        ASSERT_FALSE(run.from_viewer) << "page line " << place << ": only the server closes";
        ASSERT_GE(payload.size(), 2u) << "page line " << place;
        decoded.emplace_back("code", page::number(static_cast<std::uint16_t>(payload[0] | payload[1] << 8)));
        decoded.emplace_back("reason", page::in_quotes(std::string(payload.begin() + 2, payload.end())));
        exchange.shown.insert("close frame");
      } else if (run.from_viewer) {
        ASSERT_EQ(kind, 1) << "page line " << place;
        // A message the server refuses is shown with the error it decodes as.
        const auto message = decode_client_message(payload);
        if (message.has_value()) {
          const auto fields = page::of(*message);
          decoded.insert(decoded.end(), fields.begin(), fields.end());
          page::follow(*message, exchange);
        } else {
          decoded.emplace_back("decodes as", page::in_quotes(to_string(message.error())));
          exchange.refused.push_back(to_string(message.error()));
        }
      } else {
        ASSERT_EQ(kind, 1) << "page line " << place;
        const auto message = peer::decode(payload);
        ASSERT_TRUE(message.has_value()) << "page line " << place << ": not a server message";
        const auto encoded = encode_server_message(*message);
        ASSERT_TRUE(encoded.has_value()) << "page line " << place;
        EXPECT_EQ(**encoded, payload) << "page line " << place << ": the server encodes this message otherwise";
        const auto fields = page::of(*message);
        decoded.insert(decoded.end(), fields.begin(), fields.end());
        if (const auto* video = std::get_if<VideoFrame>(&*message); video && video->key) {
          // A key frame starts with its parameter sets.
          const auto units = page::nal_units(video->access_unit);
          ASSERT_GE(units.size(), 3u) << "page line " << place;
          EXPECT_EQ(units[0].first, 0u) << "page line " << place;
          EXPECT_EQ(units[0].second, 7) << "page line " << place;
          EXPECT_EQ(units[1].second, 8) << "page line " << place;
        }
        page::follow(*message, run, place, exchange);
      }
      EXPECT_EQ(shown, decoded) << "the frame at page line " << place;
      at = end;
    }
  }
  EXPECT_TRUE(exchange.refused.empty()) << "a refused frame got no ErrorMessage 4: " << exchange.refused.front();
  EXPECT_FALSE(exchange.ping) << "a Ping got no Pong";
  for (const char* part : {"viewer 1", "Welcome", "Stats", "key frame", "delta frame", "viewer 6", "Pong",
                           "viewer 4", "viewer 3", "ErrorMessage 4", "close frame"}) {
    EXPECT_TRUE(exchange.shown.contains(part)) << "the exchange shows no " << part;
  }
}

TEST(ViewerProtocolPage, ItsMessageTablesGiveEachFieldWhereTheCodecPutsIt) {
  // Every message with a distinct value in each field, so that two fields swapped show.
  const std::pair<const char*, ClientMessage> client[] = {
      {"Hello", Hello{2, "tok", 0x03040506}},
      {"InputBatch", InputBatch{{InputEvent{}}}},
      {"Report", Report{21, 22, 23, 24, 25, true}},
      {"KeyframeRequest", KeyframeRequest{"why"}},
      {"ClientFlagNote", ClientFlagNote{true, "note"}},
      {"Ping", Ping{0x0102030405060708}},
      {"ClientFlag", ClientFlag{true}},
  };
  const std::pair<const char*, ServerMessage> server[] = {
      {"Welcome", Welcome{1111, 2222, 33333333}},
      {"VideoFrame", VideoFrame{44444444, 55555, 66666666666, 1, {0, 0, 0, 1, 9, 0xF0}}},
      {"ErrorMessage", ErrorMessage{7, "x"}},
      {"Pong", Pong{88888888888, 99999999999}},
      {"Stats", Stats{11, 12, 13, 14, 15, 16, 17}},
  };
  std::map<std::string, std::pair<Bytes, page::Fields>> viewer_sends, server_sends;
  for (const auto& [name, message] : client) viewer_sends[name] = {peer::encode(message), page::of(message)};
  for (const auto& [name, message] : server) server_sends[name] = {**encode_server_message(message), page::of(message)};

  // Rows "| tag | `Name` | fields in wire order | size | ...": each "`field` type at offset" is read
  // at that offset; a size that is a plain number is the message's.
  static const std::regex field(R"(`(\w+)` (u8|u16|u32|u64|bool) at (\d+)(?! \+))");
  static const std::regex row(R"(^\| (\d+) \| `(\w+)` \| ([^|]*) \| ([^|]*) \|)");
  const std::map<std::string, std::size_t> widths{{"u8", 1}, {"bool", 1}, {"u16", 2}, {"u32", 4}, {"u64", 8}};
  std::map<std::string, std::pair<Bytes, page::Fields>>* table = nullptr;
  std::set<std::string> found;
  std::istringstream in(page::read_page());
  std::string line;
  while (std::getline(in, line)) {
    if (line.starts_with("### ")) {
      table = line == "### What a viewer sends" ? &viewer_sends : line == "### What the server sends" ? &server_sends : nullptr;
    }
    std::smatch cells;
    if (table == nullptr || !std::regex_search(line, cells, row)) continue;
    const std::string name = cells[2];
    ASSERT_TRUE(table->contains(name)) << "the page's tables list " << name;
    found.insert(name);
    const auto& [bytes, values] = table->at(name);
    EXPECT_EQ(bytes[0], std::stoul(cells[1])) << name << "'s tag";
    const std::string size = cells[4];
    if (size.find_first_not_of("0123456789") == std::string::npos) {
      EXPECT_EQ(bytes.size(), std::stoul(size)) << name;
    }
    const std::string fields = cells[3];
    for (std::sregex_iterator m(fields.begin(), fields.end(), field), none; m != none; ++m) {
      const std::string at = (*m)[3], type = (*m)[2], what = name + "'s " + std::string((*m)[1]);
      const std::size_t offset = std::stoul(at), width = widths.at(type);
      ASSERT_LE(offset + width, bytes.size()) << what;
      std::uint64_t value = 0;
      for (std::size_t k = width; k-- > 0;) value = value << 8 | bytes[offset + k];
      const auto given = std::find_if(values.begin(), values.end(), [&](const page::Field& f) { return f.first == (*m)[1]; });
      ASSERT_NE(given, values.end()) << what << " is no field of the codec's";
      EXPECT_EQ(page::number(value), given->second) << what << " at " << offset;
    }
  }
  EXPECT_EQ(found.size(), viewer_sends.size() + server_sends.size()) << "a message is missing from the tables";
}

TEST(ViewerProtocolPage, TheWorkedExchangeIsReadAsWritten) {
  const auto runs = page::runs_in(
      "text\n```viewer-bytes\n# viewer to server: a ping\n01  kind: 1 (a message)\n09 00 00 00  length: 9\n"
      "06  tag: 6\n01 00 00 00 00 00 00 00  value: 1\n\n# server to viewer\n08 00  code: 8 \"left\" out\n00 01\n```\n"
      "01  kind: 2\n");
  ASSERT_EQ(runs.size(), 2u);
  EXPECT_TRUE(runs[0].from_viewer);
  EXPECT_EQ(runs[0].heading, "# viewer to server: a ping");
  ASSERT_EQ(runs[0].lines.size(), 4u);
  EXPECT_EQ(runs[0].lines[3].bytes, (Bytes{1, 0, 0, 0, 0, 0, 0, 0}));
  EXPECT_EQ(runs[0].lines[3].place, 7u);
  EXPECT_EQ(runs[0].lines[0].value, "1");
  EXPECT_FALSE(runs[1].from_viewer);
  ASSERT_EQ(runs[1].lines.size(), 2u);
  EXPECT_EQ(runs[1].lines[0].name, "code");
  EXPECT_EQ(runs[1].lines[0].value, "8");
  EXPECT_TRUE(runs[1].lines[1].name.empty());
}

}  // namespace
