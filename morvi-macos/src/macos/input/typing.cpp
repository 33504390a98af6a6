// Typing text with key events.
#include "macos/input/typing.h"

#include <chrono>

#include "actions/keys.h"
#include "macos/input/keys.h"
#include "macos/input/post.h"
#include "macos/input/text_units.h"
#include "macos/trace.h"
#include "platform/clock.h"
#include "platform/events.h"

namespace macos::input {

namespace ev = platform::events;

namespace {

constexpr std::uint16_t TAB = 48;
constexpr std::uint16_t RETURN = 36;

Result<void> press_and_lift(Batch& batch, std::uint16_t keycode) {
  auto pressed = press(batch, {actions::Key{keycode, 0}});
  if (!pressed) return std::unexpected(std::move(pressed.error()));
  return lift(batch, *pressed);
}

// One Unicode key pair: the down through the key posting, the up at once after it.
Result<void> send_chunk(Batch& batch, const std::u16string& chunk, std::uint64_t flags) {
  auto down = key_event(false, 0, true, flags);
  if (!down) return std::unexpected(std::move(down.error()));
  auto up = key_event(false, 0, false, flags);
  if (!up) return std::unexpected(std::move(up.error()));
  ev::set_unicode_string(**down, chunk);
  ev::set_unicode_string(**up, chunk);
  if (batch.last_key_time) {
    const auto until = *batch.last_key_time + KEY_SPACING;
    const auto now = platform::clock::now();
    if (auto r = pause_for(batch, until > now ? until - now : platform::clock::Duration::zero()); !r) return r;
  }
  if (auto r = post_key(batch, **down); !r) return r;
  post_unchecked(batch, **up);
  batch.last_key_time = platform::clock::now();
  return {};
}

}  // namespace

Result<void> type_keys(Batch& batch, std::string_view text) {
  const auto characters = scalars(text);
  trace::line("type: key events for {} characters", characters.size());
  if (auto r = prepare_keyboard(batch); !r) return r;
  const auto flags = held_flags(batch);
  batch.step_typed = 0;
  for (const auto& unit : text_units(characters)) {
    Result<void> sent;
    if (unit == U"\t") {
      sent = press_and_lift(batch, TAB);
    } else if (unit == U"\n") {
      sent = press_and_lift(batch, RETURN);
    } else if (auto named = flags != 0 ? actions::named_key(utf8(unit)) : std::nullopt; named && named->modifier_flag == 0) {
      sent = press_and_lift(batch, named->keycode);
    } else {
      for (const auto& chunk : unicode_chunks(unit)) {
        sent = send_chunk(batch, chunk, flags);
        if (!sent) break;
      }
    }
    if (!sent) return sent;
    ++*batch.step_typed;
  }
  return {};
}

}  // namespace macos::input
