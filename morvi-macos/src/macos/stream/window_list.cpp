#include "macos/stream/window_list.h"

#include "platform/window_server.h"

namespace macos::stream::window {

Listed listed(std::uint32_t number) {
  const auto list = platform::window_server::window_list(platform::window_server::ListOption::All);
  if (!list) return Listed{Listed::State::Unavailable};
  for (const auto& entry : *list) {
    // The first entry with this number decides.
    if (entry.number == number) return Listed{Listed::State::Present, entry.bounds.width, entry.bounds.height};
  }
  return Listed{Listed::State::Missing};
}

}  // namespace macos::stream::window
