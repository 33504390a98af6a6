#include "actions/keys.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace {

using actions::chord;
using actions::Key;
using actions::named_key;
using error::Code;

constexpr Key CMD{55, 0x100008};
constexpr Key SHIFT{56, 0x20002};
constexpr Key CTRL{59, 0x40001};
constexpr Key ALT{58, 0x80020};

TEST(NamedKey, EveryNameOfTheTableResolves) {
  struct Row {
    const char* name;
    std::uint16_t code;
    std::uint64_t flag;
  };
  const std::vector<Row> rows = {
      {"ctrl", 59, 0x40001},      {"control", 59, 0x40001},   {"shift", 56, 0x20002},
      {"alt", 58, 0x80020},       {"option", 58, 0x80020},    {"cmd", 55, 0x100008},
      {"command", 55, 0x100008},  {"meta", 55, 0x100008},     {"super", 55, 0x100008},
      {" ", 49, 0},               {"space", 49, 0},           {"tab", 48, 0},
      {"enter", 36, 0},           {"return", 36, 0},          {"esc", 53, 0},
      {"escape", 53, 0},          {"backspace", 51, 0},       {"del", 117, 0},
      {"delete", 117, 0},         {"forwarddelete", 117, 0},  {"forward_delete", 117, 0},
      {"home", 115, 0},           {"end", 119, 0},            {"pageup", 116, 0},
      {"page_up", 116, 0},        {"pagedown", 121, 0},       {"page_down", 121, 0},
      {"capslock", 57, 0},        {"caps_lock", 57, 0},       {"up", 126, 0},
      {"arrowup", 126, 0},        {"arrow_up", 126, 0},       {"down", 125, 0},
      {"arrowdown", 125, 0},      {"arrow_down", 125, 0},     {"left", 123, 0},
      {"arrowleft", 123, 0},      {"arrow_left", 123, 0},     {"right", 124, 0},
      {"arrowright", 124, 0},     {"arrow_right", 124, 0},    {"kp_0", 82, 0},
      {"kp_1", 83, 0},            {"kp_2", 84, 0},            {"kp_3", 85, 0},
      {"kp_4", 86, 0},            {"kp_5", 87, 0},            {"kp_6", 88, 0},
      {"kp_7", 89, 0},            {"kp_8", 91, 0},            {"kp_9", 92, 0},
      // function keys
      {"f1", 122, 0}, {"f2", 120, 0}, {"f3", 99, 0}, {"f4", 118, 0}, {"f5", 96, 0}, {"f6", 97, 0},
      {"f7", 98, 0}, {"f8", 100, 0}, {"f9", 101, 0}, {"f10", 109, 0}, {"f11", 103, 0}, {"f12", 111, 0},
      // single characters
      {"a", 0, 0}, {"s", 1, 0}, {"d", 2, 0}, {"f", 3, 0}, {"h", 4, 0}, {"g", 5, 0}, {"z", 6, 0},
      {"x", 7, 0}, {"c", 8, 0}, {"v", 9, 0}, {"b", 11, 0}, {"q", 12, 0}, {"w", 13, 0}, {"e", 14, 0},
      {"r", 15, 0}, {"y", 16, 0}, {"t", 17, 0}, {"o", 31, 0}, {"u", 32, 0}, {"i", 34, 0}, {"p", 35, 0},
      {"l", 37, 0}, {"j", 38, 0}, {"k", 40, 0}, {"n", 45, 0}, {"m", 46, 0},
      {"1", 18, 0}, {"2", 19, 0}, {"3", 20, 0}, {"4", 21, 0}, {"6", 22, 0}, {"5", 23, 0},
      {"9", 25, 0}, {"7", 26, 0}, {"8", 28, 0}, {"0", 29, 0},
      {"=", 24, 0}, {"-", 27, 0}, {"]", 30, 0}, {"[", 33, 0}, {"'", 39, 0}, {";", 41, 0},
      {"\\", 42, 0}, {",", 43, 0}, {"/", 44, 0}, {".", 47, 0}, {"`", 50, 0},
  };
  ASSERT_EQ(rows.size(), 51u + 12u + 47u);
  for (const Row& r : rows) {
    auto key = named_key(r.name);
    ASSERT_TRUE(key) << r.name;
    EXPECT_EQ(*key, (Key{r.code, r.flag})) << r.name;
    // Matching ignores ASCII case.
    std::string upper = r.name;
    for (char& c : upper) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
    EXPECT_EQ(named_key(upper), key) << upper;
  }
}

TEST(NamedKey, FunctionKeyFormsAndUnknownNames) {
  EXPECT_EQ(named_key("F5"), (Key{96, 0}));
  EXPECT_EQ(named_key("f05"), (Key{96, 0}));
  EXPECT_EQ(named_key("f+5"), (Key{96, 0}));
  EXPECT_EQ(named_key("f0000000000000000000000012"), (Key{111, 0}));
  for (const char* name : {"f13", "f0", "f-5", "f+", "fx", "f++5", "f 5", "", "insert", "kp_10", "ü", "!",
                           "Space ", "arrow-up"}) {
    EXPECT_FALSE(named_key(name)) << name;
  }
}

struct ChordCase {
  std::vector<std::string> names;
  std::vector<Key> keys;
};

TEST(Chord, ValidChords) {
  const std::vector<ChordCase> cases = {
      {{"cmd", "shift", "4"}, {CMD, SHIFT, {21, 0}}},
      {{"a", "cmd"}, {CMD, {0, 0}}},
      {{"?"}, {SHIFT, {44, 0}}},
      {{"ctrl", "?"}, {CTRL, SHIFT, {44, 0}}},
      {{"A"}, {{0, 0}}},
      {{"Enter"}, {{36, 0}}},
      {{"CMD", "C"}, {CMD, {8, 0}}},
      {{"F5"}, {{96, 0}}},
      {{"f"}, {{3, 0}}},
      {{" "}, {{49, 0}}},
      {{"space"}, {{49, 0}}},
      {{"kp_7"}, {{89, 0}}},
      {{"kp_8"}, {{91, 0}}},
      {{"delete"}, {{117, 0}}},
      {{"backspace"}, {{51, 0}}},
      {{"shift", "shift"}, {SHIFT, SHIFT}},
      {{"shift"}, {SHIFT}},
      {{"alt", "~"}, {ALT, SHIFT, {50, 0}}},
      {{"x", "option", "ctrl"}, {ALT, CTRL, {7, 0}}},
      {{"_"}, {SHIFT, {27, 0}}},
      {{"\""}, {SHIFT, {39, 0}}},
  };
  for (const auto& c : cases) {
    auto got = chord(c.names);
    ASSERT_TRUE(got) << c.names.front() << ": " << got.error().context;
    EXPECT_EQ(*got, c.keys) << c.names.front();
  }
}

TEST(Chord, EveryShiftedSymbolBringsShiftAndItsBase) {
  const std::string symbols = "!@#$%^&*()_+{}|:\"<>?~";
  const std::string bases = "1234567890-=[]\\;',./`";
  ASSERT_EQ(symbols.size(), 21u);
  for (std::size_t i = 0; i < symbols.size(); ++i) {
    auto got = chord({std::string(1, symbols[i])});
    ASSERT_TRUE(got) << symbols[i];
    EXPECT_EQ(*got, (std::vector<Key>{SHIFT, *named_key(std::string(1, bases[i]))})) << symbols[i];
  }
}

TEST(Chord, Refusals) {
  struct Case {
    std::vector<std::string> names;
    Code code;
    const char* message;
  };
  const std::vector<Case> cases = {
      {{}, Code::BadChord, "Key chord is empty"},
      {{"!", "a"}, Code::BadChord, "A chord is modifiers plus at most one other key"},
      {{"a", "b"}, Code::BadChord, "A chord is modifiers plus at most one other key"},
      {{"?", "?"}, Code::BadChord, "A chord is modifiers plus at most one other key"},
      {{"f13"}, Code::BadChord, "Unknown key name: f13"},
      {{"f0"}, Code::BadChord, "Unknown key name: f0"},
      {{"f-5"}, Code::BadChord, "Unknown key name: f-5"},
      {{"f+"}, Code::BadChord, "Unknown key name: f+"},
      {{"fx"}, Code::BadChord, "Unknown key name: fx"},
      {{""}, Code::BadChord, "Unknown key name: "},
      {{"cmd", "Bogus"}, Code::BadChord, "Unknown key name: Bogus"},
      {{"Insert"}, Code::Unsupported, "key Insert has no macOS equivalent"},
      {{"cmd", "MENU"}, Code::Unsupported, "key MENU has no macOS equivalent"},
      // The first failing name decides; later names are not looked at.
      {{"nope", "insert"}, Code::BadChord, "Unknown key name: nope"},
      {{"menu", "nope"}, Code::Unsupported, "key menu has no macOS equivalent"},
      // Unknown names beat the count of plain keys.
      {{"a", "b", "nope"}, Code::BadChord, "Unknown key name: nope"},
  };
  for (const auto& c : cases) {
    auto got = chord(c.names);
    ASSERT_FALSE(got) << c.message;
    EXPECT_EQ(got.error().code, c.code) << c.message;
    EXPECT_EQ(got.error().context, c.message);
    EXPECT_FALSE(got.error().index);
  }
}

}  // namespace
