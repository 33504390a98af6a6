#include "key_layout.h"

#include <array>

namespace platform::sim::keys {
namespace {

struct Key {
  int code;
  char plain;
  char shifted;
};

constexpr std::array<Key, 48> KEYS{{
    {0, 'a', 'A'},   {1, 's', 'S'},   {2, 'd', 'D'},   {3, 'f', 'F'},   {4, 'h', 'H'},   {5, 'g', 'G'},
    {6, 'z', 'Z'},   {7, 'x', 'X'},   {8, 'c', 'C'},   {9, 'v', 'V'},   {11, 'b', 'B'},  {12, 'q', 'Q'},
    {13, 'w', 'W'},  {14, 'e', 'E'},  {15, 'r', 'R'},  {16, 'y', 'Y'},  {17, 't', 'T'},  {31, 'o', 'O'},
    {32, 'u', 'U'},  {34, 'i', 'I'},  {35, 'p', 'P'},  {37, 'l', 'L'},  {38, 'j', 'J'},  {40, 'k', 'K'},
    {45, 'n', 'N'},  {46, 'm', 'M'},  {18, '1', '!'},  {19, '2', '@'},  {20, '3', '#'},  {21, '4', '$'},
    {23, '5', '%'},  {22, '6', '^'},  {26, '7', '&'},  {28, '8', '*'},  {25, '9', '('},  {29, '0', ')'},
    {27, '-', '_'},  {24, '=', '+'},  {33, '[', '{'},  {30, ']', '}'},  {42, '\\', '|'}, {41, ';', ':'},
    {39, '\'', '"'}, {43, ',', '<'},  {47, '.', '>'},  {44, '/', '?'},  {50, '`', '~'},  {49, ' ', ' '},
}};

}  // namespace

std::optional<char16_t> character(int key_code, bool shift) {
  for (const Key& k : KEYS)
    if (k.code == key_code) return static_cast<char16_t>(shift ? k.shifted : k.plain);
  return std::nullopt;
}

}  // namespace platform::sim::keys
