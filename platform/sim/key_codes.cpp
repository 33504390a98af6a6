#include "platform/key_codes.h"

#include <array>

namespace platform::keys {
namespace {

struct Named {
  std::string_view name;
  Key key;
};

constexpr std::array<Named, 51> NAMED{{
    {"ctrl", {59, FLAG_CONTROL}},
    {"control", {59, FLAG_CONTROL}},
    {"shift", {56, FLAG_SHIFT}},
    {"alt", {58, FLAG_OPTION}},
    {"option", {58, FLAG_OPTION}},
    {"cmd", {55, FLAG_COMMAND}},
    {"command", {55, FLAG_COMMAND}},
    {"meta", {55, FLAG_COMMAND}},
    {"super", {55, FLAG_COMMAND}},
    {" ", {49, 0}},
    {"space", {49, 0}},
    {"tab", {48, 0}},
    {"enter", {36, 0}},
    {"return", {36, 0}},
    {"esc", {53, 0}},
    {"escape", {53, 0}},
    {"backspace", {51, 0}},
    // "delete" is the forward-delete key; the one that erases backwards is "backspace".
    {"del", {117, 0}},
    {"delete", {117, 0}},
    {"forwarddelete", {117, 0}},
    {"forward_delete", {117, 0}},
    {"home", {115, 0}},
    {"end", {119, 0}},
    {"pageup", {116, 0}},
    {"page_up", {116, 0}},
    {"pagedown", {121, 0}},
    {"page_down", {121, 0}},
    {"capslock", {57, 0}},
    {"caps_lock", {57, 0}},
    {"up", {126, 0}},
    {"arrowup", {126, 0}},
    {"arrow_up", {126, 0}},
    {"down", {125, 0}},
    {"arrowdown", {125, 0}},
    {"arrow_down", {125, 0}},
    {"left", {123, 0}},
    {"arrowleft", {123, 0}},
    {"arrow_left", {123, 0}},
    {"right", {124, 0}},
    {"arrowright", {124, 0}},
    {"arrow_right", {124, 0}},
    // The keypad codes skip 90.
    {"kp_0", {82, 0}},
    {"kp_1", {83, 0}},
    {"kp_2", {84, 0}},
    {"kp_3", {85, 0}},
    {"kp_4", {86, 0}},
    {"kp_5", {87, 0}},
    {"kp_6", {88, 0}},
    {"kp_7", {89, 0}},
    {"kp_8", {91, 0}},
    {"kp_9", {92, 0}},
}};

constexpr std::array<std::uint16_t, 12> FUNCTION_KEYS{122, 120, 99, 118, 96, 97, 98, 100, 101, 109, 103, 111};

// The US layout: each character key with what it types plain and with Shift.
struct Layout {
  std::uint16_t code;
  char plain;
  char shifted;
};

constexpr std::array<Layout, 48> LAYOUT{{
    {0, 'a', 'A'},   {1, 's', 'S'},   {2, 'd', 'D'},   {3, 'f', 'F'},   {4, 'h', 'H'},   {5, 'g', 'G'},
    {6, 'z', 'Z'},   {7, 'x', 'X'},   {8, 'c', 'C'},   {9, 'v', 'V'},   {11, 'b', 'B'},  {12, 'q', 'Q'},
    {13, 'w', 'W'},  {14, 'e', 'E'},  {15, 'r', 'R'},  {16, 'y', 'Y'},  {17, 't', 'T'},  {31, 'o', 'O'},
    {32, 'u', 'U'},  {34, 'i', 'I'},  {35, 'p', 'P'},  {37, 'l', 'L'},  {38, 'j', 'J'},  {40, 'k', 'K'},
    {45, 'n', 'N'},  {46, 'm', 'M'},  {18, '1', '!'},  {19, '2', '@'},  {20, '3', '#'},  {21, '4', '$'},
    {23, '5', '%'},  {22, '6', '^'},  {26, '7', '&'},  {28, '8', '*'},  {25, '9', '('},  {29, '0', ')'},
    {27, '-', '_'},  {24, '=', '+'},  {33, '[', '{'},  {30, ']', '}'},  {42, '\\', '|'}, {41, ';', ':'},
    {39, '\'', '"'}, {43, ',', '<'},  {47, '.', '>'},  {44, '/', '?'},  {50, '`', '~'},  {49, ' ', ' '},
}};

bool is_letter(char c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z'); }

std::string ascii_lower(std::string_view name) {
  std::string out(name);
  for (char& c : out) {
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  }
  return out;
}

// "f1".."f12", also "f05" and "f+5".
std::optional<Key> function_key(std::string_view lower) {
  if (lower.size() < 2 || lower.front() != 'f') return std::nullopt;
  std::string_view rest = lower.substr(1);
  if (rest.front() == '+') rest.remove_prefix(1);
  if (rest.empty()) return std::nullopt;
  for (char c : rest) {
    if (c < '0' || c > '9') return std::nullopt;
  }
  while (rest.size() > 1 && rest.front() == '0') rest.remove_prefix(1);
  if (rest.size() > 2) return std::nullopt;
  int n = 0;
  for (char c : rest) n = n * 10 + (c - '0');
  if (n < 1 || n > 12) return std::nullopt;
  return Key{FUNCTION_KEYS[static_cast<std::size_t>(n - 1)], 0};
}

// The key a shifted symbol of the US layout is on; capitals are not symbols, they name their key.
std::optional<Key> shifted_symbol(std::string_view name) {
  if (name.size() != 1 || is_letter(name.front())) return std::nullopt;
  for (const Layout& k : LAYOUT) {
    if (k.shifted == name.front() && k.plain != k.shifted) return Key{k.code, 0};
  }
  return std::nullopt;
}

}  // namespace

std::optional<Key> named(std::string_view name) {
  const std::string lower = ascii_lower(name);
  for (const Named& n : NAMED) {
    if (n.name == lower) return n.key;
  }
  if (auto f = function_key(lower)) return f;
  if (lower.size() == 1) {
    for (const Layout& k : LAYOUT) {
      if (k.plain == lower.front()) return Key{k.code, 0};
    }
  }
  return std::nullopt;
}

std::expected<std::vector<Key>, ChordFault> chord(const std::vector<std::string>& names) {
  using Kind = ChordFault::Kind;
  if (names.empty()) return std::unexpected(ChordFault{Kind::Empty, {}});
  std::vector<Key> keys;
  for (const std::string& name : names) {
    const std::string lower = ascii_lower(name);
    if (lower == "insert" || lower == "menu") return std::unexpected(ChordFault{Kind::NoEquivalent, name});
    if (auto base = shifted_symbol(name)) {
      keys.push_back(Key{56, FLAG_SHIFT});
      keys.push_back(*base);
      continue;
    }
    auto key = named(name);
    if (!key) return std::unexpected(ChordFault{Kind::Unknown, name});
    keys.push_back(*key);
  }
  std::vector<Key> out;
  std::optional<Key> plain;
  for (const Key& k : keys) {
    if (k.modifier_flag != 0) {
      out.push_back(k);
    } else if (plain) {
      return std::unexpected(ChordFault{Kind::TwoKeys, {}});
    } else {
      plain = k;
    }
  }
  if (plain) out.push_back(*plain);
  return out;
}

std::optional<char16_t> character(int key_code, bool shift) {
  for (const Layout& k : LAYOUT)
    if (k.code == key_code) return static_cast<char16_t>(shift ? k.shifted : k.plain);
  return std::nullopt;
}

}  // namespace platform::keys
