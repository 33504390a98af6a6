#include "actions/keys.h"

#include <array>
#include <utility>

namespace actions {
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

struct Char {
  char c;
  std::uint16_t keycode;
};

constexpr std::array<Char, 47> CHARS{{
    {'a', 0},  {'s', 1},  {'d', 2},  {'f', 3},  {'h', 4},  {'g', 5},  {'z', 6},  {'x', 7},
    {'c', 8},  {'v', 9},  {'b', 11}, {'q', 12}, {'w', 13}, {'e', 14}, {'r', 15}, {'y', 16},
    {'t', 17}, {'o', 31}, {'u', 32}, {'i', 34}, {'p', 35}, {'l', 37}, {'j', 38}, {'k', 40},
    {'n', 45}, {'m', 46},
    {'1', 18}, {'2', 19}, {'3', 20}, {'4', 21}, {'6', 22}, {'5', 23}, {'9', 25}, {'7', 26},
    {'8', 28}, {'0', 29},
    {'=', 24}, {'-', 27}, {']', 30}, {'[', 33}, {'\'', 39}, {';', 41}, {'\\', 42}, {',', 43},
    {'/', 44}, {'.', 47}, {'`', 50},
}};

// A shifted symbol of the US layout and the character on the same key.
constexpr std::array<std::pair<char, char>, 21> SHIFTED{{
    {'!', '1'}, {'@', '2'}, {'#', '3'}, {'$', '4'}, {'%', '5'}, {'^', '6'}, {'&', '7'},
    {'*', '8'}, {'(', '9'}, {')', '0'}, {'_', '-'}, {'+', '='}, {'{', '['}, {'}', ']'},
    {'|', '\\'}, {':', ';'}, {'"', '\''}, {'<', ','}, {'>', '.'}, {'?', '/'}, {'~', '`'},
}};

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

std::optional<char> shifted_base(std::string_view name) {
  if (name.size() != 1) return std::nullopt;
  for (const auto& [symbol, base] : SHIFTED) {
    if (symbol == name.front()) return base;
  }
  return std::nullopt;
}

}  // namespace

std::optional<Key> named_key(std::string_view name) {
  const std::string lower = ascii_lower(name);
  for (const Named& n : NAMED) {
    if (n.name == lower) return n.key;
  }
  if (auto f = function_key(lower)) return f;
  if (lower.size() == 1) {
    for (const Char& c : CHARS) {
      if (c.c == lower.front()) return Key{c.keycode, 0};
    }
  }
  return std::nullopt;
}

Result<std::vector<Key>> chord(const std::vector<std::string>& names) {
  if (names.empty()) return fail(error::Code::BadChord, "Key chord is empty");
  std::vector<Key> keys;
  for (const std::string& name : names) {
    const std::string lower = ascii_lower(name);
    if (lower == "insert" || lower == "menu") {
      return fail(error::Code::Unsupported, fmt::format("key {} has no macOS equivalent", name));
    }
    if (auto base = shifted_base(name)) {
      keys.push_back(Key{56, FLAG_SHIFT});
      keys.push_back(*named_key(std::string_view(&*base, 1)));
      continue;
    }
    auto key = named_key(name);
    if (!key) return fail(error::Code::BadChord, fmt::format("Unknown key name: {}", name));
    keys.push_back(*key);
  }
  std::vector<Key> out;
  std::optional<Key> plain;
  for (const Key& k : keys) {
    if (k.modifier_flag != 0) {
      out.push_back(k);
    } else if (plain) {
      return fail(error::Code::BadChord, "A chord is modifiers plus at most one other key");
    } else {
      plain = k;
    }
  }
  if (plain) out.push_back(*plain);
  return out;
}

}  // namespace actions
