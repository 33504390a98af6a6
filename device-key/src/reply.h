// The one reply the tool writes: a flat JSON object of strings and the exit status that goes with it.
#pragma once

#include <map>
#include <string>
#include <string_view>

namespace device_key {

inline constexpr int EXIT_OK = 0;
inline constexpr int EXIT_FAILED = 2;

struct Reply {
  std::string text;  // compact JSON, no trailing newline
  int status = EXIT_OK;
};

// Compact JSON with every "/" written as "\/". Serialising cannot fail for these values; should
// memory run out, the reply is "{}" with the failure status, never a success.
Reply emit(const std::map<std::string, std::string>& members, int status = EXIT_OK);
// {"error": text} with status 2.
Reply fail(std::string_view text);

}  // namespace device_key
