// A handler's result and its encoding on the wire: a length-prefixed compact JSON header
// (keys sorted at every level) followed by the bodies the header describes.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <map>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "error.h"

namespace ipc {

inline constexpr std::size_t MAX_REPLY_BODIES = 33554432;  // 32 MiB, inclusive
inline constexpr std::size_t MAX_REPLY_HEADER = 1048576;   // 1 MiB, inclusive

inline constexpr std::string_view BODIES_TOO_LARGE = "Reply bodies exceed 32 MiB";
inline constexpr std::string_view HEADER_TOO_LARGE = "Response JSON exceeds 1 MiB";

struct Reply {
  Reply() = default;
  // Not an aggregate, so that the common `Reply{result, {}}` names every member it needs.
  Reply(nlohmann::json result_, std::vector<error::Body> bodies_ = {}, std::map<std::string, std::string> written_ = {})
      : result(std::move(result_)), bodies(std::move(bodies_)), written(std::move(written_)) {}

  nlohmann::json result;
  std::vector<error::Body> bodies;
  // Members of `result` (an object) already written as compact JSON text, by key; the encoder
  // places them among the others in key order. A large tree goes out this way without a JSON
  // object per node.
  std::map<std::string, std::string> written;
};

// The result with its written members parsed back in, for a caller that needs it whole.
nlohmann::json whole_result(Reply reply);

struct Encoded {
  std::string header;               // compact JSON, without its length prefix
  std::vector<error::Body> bodies;  // in the order the header lists them
};

// The "bodies" array: one {"length", "role"} per body, in order.
nlohmann::json describe(const std::vector<error::Body>& bodies);

// The method whose replies say what a batch did.
inline constexpr std::string_view BATCH_METHOD = "run_actions";

// Never fails. Over the limits the reply becomes `too_large`. A failure's record, and a batch
// success's executed, delivered, effects, epoch and handled, are kept in that error so that the
// agent can still give back what it holds; other methods' successes become the bare error. The
// method decides, not the result's members: an observation's epoch is not a batch's. Invalid UTF-8
// in any text is replaced, never fatal.
Encoded encode_reply(std::uint64_t id, Result<Reply> result, std::string_view method);

// The 4-byte little-endian length prefix of a header.
std::array<std::uint8_t, 4> length_prefix(std::size_t length);

}  // namespace ipc
