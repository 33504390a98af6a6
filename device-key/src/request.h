// The one request the tool reads: `op`, and the optional `blob` and `message` of "sign".
#pragma once

#include <optional>
#include <string>
#include <string_view>

namespace device_key {

struct Request {
  std::string op;
  std::optional<std::string> blob;     // base64, still encoded; null counts as absent
  std::optional<std::string> message;  // base64, still encoded; null counts as absent
};

// Nothing when `input` is not a JSON object with a string `op` and, when present and not null,
// string `blob` and `message`. Other members are ignored.
std::optional<Request> read_request(std::string_view input);

}  // namespace device_key
