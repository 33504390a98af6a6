// Pieces of compact JSON text, written exactly as the reply writer writes the same values, so that
// the byte length of a record's compact text is the length it will have in a reply.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

namespace model::compact {

// A double; a value that is not finite is written as null.
void number(std::string& out, double value);
void number(std::string& out, std::uint64_t value);
// A JSON string (invalid UTF-8 is replaced, never refused).
void string(std::string& out, std::string_view text);
void boolean(std::string& out, bool value);
void optional_string(std::string& out, const std::optional<std::string>& text);
void strings(std::string& out, const std::vector<std::string>& texts);
// What number and string append, counted without writing.
std::size_t number_size(double value);
std::size_t number_size(std::uint64_t value);
std::size_t string_size(std::string_view text);
// The start of a member: `"key":`, after a comma unless it is the first.
void key(std::string& out, std::string_view name, bool first = false);

// The JSON value of a double: null when it is not finite.
nlohmann::json number_value(double value);

}  // namespace model::compact
