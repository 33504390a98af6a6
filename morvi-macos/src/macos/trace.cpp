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
