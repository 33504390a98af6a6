// The debug trace: one line on standard error per message when MORVI_MACOS_DEBUG is present in
// the environment (any value, the empty one included), nothing otherwise.
#pragma once

#include <string>
#include <string_view>

#include <fmt/format.h>

namespace macos::trace {

// Read once, on first use.
bool enabled();

// "morvi-debug " + milliseconds since the first line (10 columns, 3 decimals) + " ms " + message.
void line(std::string_view message);

template <typename... Args>
void line(fmt::format_string<Args...> format, Args&&... args) {
  if (!enabled()) return;
  line(std::string_view(fmt::format(format, std::forward<Args>(args)...)));
}

// A name from a request as it goes into a diagnostic line: the backslash and control characters
// (C0, DEL and C1) escaped, so that a name can neither end the line nor forge another one.
std::string escaped(std::string_view name);

// The text of one trace line for a message written `elapsed_ms` after the first.
std::string format_line(double elapsed_ms, std::string_view message);

}  // namespace macos::trace
