// The request header read from one frame: in object form {"id", "method", "params"?, "bodies"?} or
// array form [id, method, params?, bodies?].
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

#include "error.h"

namespace ipc {

// Declared header lengths outside 1..MAX_HEADER are refused before anything is allocated.
inline constexpr std::size_t MAX_HEADER = 1048576;
// Deeper nesting than this is refused, so a hostile header cannot exhaust the stack or memory of
// anything that walks the parsed value.
inline constexpr int MAX_HEADER_DEPTH = 128;

inline constexpr std::string_view MALFORMED = "Malformed or oversized request header";

struct Request {
  std::uint64_t id = 0;
  std::string method;
  nlohmann::json params = nlohmann::json::object();
  nlohmann::json bodies = nlohmann::json::array();
};

// Reads header bytes as a request. Any JSON error or shape that does not fit (unknown or duplicated
// key, missing id or method, id not an unsigned integer, bodies not an array, too deep) is
// `bad_request` with the malformed-header message.
Result<Request> parse_request(std::string_view header);

}  // namespace ipc
