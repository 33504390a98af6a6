// Event posting for a batch: marker, hotkey note, route choice and per-step key counting.
#include "macos/input/post.h"

#include <mutex>
#include <utility>

#include "macos/input/key_window.h"
#include "macos/input/records.h"
#include "macos/input/tap.h"
#include "macos/skylight.h"
#include "platform/clock.h"

namespace macos::input {

namespace ev = platform::events;

namespace {

bool is_key_type(ev::EventType t) { return t == ev::type::KEY_DOWN || t == ev::type::KEY_UP || t == ev::type::FLAGS_CHANGED; }

// Keys that can open or close a dialog, or run a shortcut that moves the focus.
constexpr std::uint64_t SHORTCUT_FLAGS = 0x1c0000;
bool may_move_focus(std::int64_t keycode, std::uint64_t flags) {
  return keycode == 36 || keycode == 48 || keycode == 53 || keycode == 76 || (flags & SHORTCUT_FLAGS) != 0;
}

}  // namespace

std::uint64_t held_flags(const Batch& batch) {
  std::uint64_t flags = 0;
  for (const auto& h : batch.held)
    if (h.kind == Held::Kind::Key) flags |= h.key.modifier_flag;
  return flags;
}

bool post_unchecked(Batch& batch, ev::Event& event) {
  POSTED.fetch_add(1);
  ev::set_integer_field(event, ev::field::SOURCE_USER_DATA, MARKER);
  if (event.type == ev::type::KEY_DOWN) {
    const auto keycode = ev::integer_field(event, ev::field::KEYBOARD_KEYCODE);
    if (keycode >= 0 && keycode <= 0xFFFF && hotkey(static_cast<std::uint16_t>(keycode), event.flags)) {
      std::lock_guard lock(HOTKEY_AT.mutex);
      HOTKEY_AT.value = platform::clock::now();
    }
  }
  if (!batch.guard.has()) {
    ev::post(event);
    return true;
  }
  // Read without borrowing: a guard check may hold the borrow while its own events go out.
  pid_t pid = 0;
  if (is_key_type(event.type) && batch.key_window.routed_pid) {
    pid = *batch.key_window.routed_pid;
  } else if (auto record = batch.guard.borrow()) {
    pid = (*record)->delivery_pid;
  } else {
    return false;
  }
  ev::set_integer_field(event, ev::field::TARGET_UNIX_PROCESS_ID, pid);
  return skylight::post_to_pid(pid, event, is_key_type(event.type));
}

Result<void> post(Batch& batch, ev::Event& event) {
  if (auto r = check_shared(batch.stop_generation); !r) return r;
  if (auto record = batch.guard.borrow()) {
    if (auto r = (*record)->person.check(false); !r) return r;
  }
  if (!post_unchecked(batch, event))
    return fail(error::Code::InjectionFailed,
                "The per-process authentication message could not be attached; the event was not sent");
  return {};
}

Result<ev::EventRef> key_event(bool is_modifier, std::uint16_t keycode, bool down, std::uint64_t flags) {
  const ev::EventSource source{ev::SourceState::HidSystem};
  auto event = ev::create_keyboard(&source, keycode, down);
  if (!event) return fail(error::Code::InjectionFailed, "CoreGraphics refused to construct a key event");
  if (is_modifier) event->type = ev::type::FLAGS_CHANGED;
  event->flags = flags;
  return event;
}

void space_keys_uncut(const Batch& batch) {
  if (batch.last_key_time) platform::clock::sleep_until(*batch.last_key_time + KEY_SPACING);
}

Result<void> post_key(Batch& batch, ev::Event& event) {
  const bool modifier = event.type == ev::type::FLAGS_CHANGED;
  if (!modifier && batch.key_window.recheck) {
    if (auto r = reach_key_window(batch); !r) return r;
  }
  if (auto r = post(batch, event); !r) return r;
  ++batch.step_key_events;
  if (!modifier) {
    ++batch.step_keys;
    if (may_move_focus(ev::integer_field(event, ev::field::KEYBOARD_KEYCODE), event.flags)) batch.key_window.recheck = true;
  }
  batch.last_key_time = platform::clock::now();
  return {};
}

}  // namespace macos::input
