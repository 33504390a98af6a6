#include "macos/trace.h"

#include <cstdio>
#include <cstdlib>
#include <mutex>

#include "platform/clock.h"

namespace macos::trace {
namespace {

std::once_flag started_once;
platform::clock::Instant STARTED;

}  // namespace

bool enabled() {
  static const bool ENABLED = std::getenv("MORVI_MACOS_DEBUG") != nullptr;
  return ENABLED;
}

std::string escaped(std::string_view name) {
  std::string out;
  out.reserve(name.size());
  for (std::size_t i = 0; i < name.size(); ++i) {
    const auto c = static_cast<unsigned char>(name[i]);
    if (c == '\\') {
      out += "\\\\";
    } else if (c == '\n') {
      out += "\\n";
    } else if (c == '\r') {
      out += "\\r";
    } else if (c == '\t') {
      out += "\\t";
    } else if (c < 0x20 || c == 0x7f) {
      out += fmt::format("\\x{:02x}", c);
    } else if (c == 0xc2 && i + 1 < name.size() && static_cast<unsigned char>(name[i + 1]) >= 0x80 &&
               static_cast<unsigned char>(name[i + 1]) <= 0x9f) {
      // A C1 control (U+0080 to U+009F), NEL among them.
      out += fmt::format("\\u{{{:x}}}", static_cast<unsigned char>(name[i + 1]));
      ++i;
    } else {
      out += static_cast<char>(c);
    }
  }
  return out;
}

std::string format_line(double elapsed_ms, std::string_view message) {
  return fmt::format("morvi-debug {:>10.3f} ms {}\n", elapsed_ms, message);
}

void line(std::string_view message) {
  if (!enabled()) return;
  std::call_once(started_once, [] { STARTED = platform::clock::now(); });
  const auto elapsed = platform::clock::now() - STARTED;
  const double ms = std::chrono::duration<double, std::milli>(elapsed).count();
  const std::string text = format_line(ms, message);
  // One write under the stream's lock, so lines of different threads never interleave.
  std::fwrite(text.data(), 1, text.size(), stderr);
}

}  // namespace macos::trace
