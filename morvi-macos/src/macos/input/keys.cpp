// Pressing, lifting and repeating keys for a batch.
#include "macos/input/keys.h"

#include <algorithm>
#include <chrono>

#include "macos/ax/windows.h"
#include "macos/input/key_window.h"
#include "macos/input/post.h"

namespace macos::input {

namespace ev = platform::events;
using namespace std::chrono_literals;

namespace {

constexpr platform::clock::Duration SLICE = 10ms;

bool holds_button(const Batch& batch) {
  return std::ranges::any_of(batch.held, [](const Held& h) { return h.kind == Held::Kind::Button; });
}

// One automatic repetition of the candidate when it is due. A failure drops the candidate.
Result<void> repeat_if_due(Batch& batch) {
  if (!batch.repeat_candidate) return {};
  if (batch.guard.has() && holds_button(batch)) return {};
  auto& [key, due] = *batch.repeat_candidate;
  if (platform::clock::now() < due) return {};
  auto event = key_event(false, key.keycode, true, held_flags(batch));
  Result<void> posted = event ? Result<void>{} : Result<void>(std::unexpected(event.error()));
  if (posted) {
    ev::set_integer_field(**event, ev::field::KEYBOARD_AUTOREPEAT, 1);
    posted = post_key(batch, **event);
  }
  if (!posted) {
    batch.repeat_candidate.reset();
    return posted;
  }
  batch.repeat_candidate->second = platform::clock::now() + batch.repeat;
  return {};
}

// Waits until KEY_SPACING after the last key event, when one is known.
Result<void> space_keys(Batch& batch) {
  if (!batch.last_key_time) return {};
  const auto until = *batch.last_key_time + KEY_SPACING;
  const auto now = platform::clock::now();
  return pause_for(batch, until > now ? until - now : platform::clock::Duration::zero());
}

}  // namespace

Result<void> pause_for(Batch& batch, platform::clock::Duration duration) {
  const auto deadline = platform::clock::now() + duration;
  for (;;) {
    if (auto r = check_shared(batch.stop_generation); !r) return r;
    if (auto record = batch.guard.borrow()) {
      if (auto r = (*record)->person.check(false); !r) return r;
    }
    if (auto r = repeat_if_due(batch); !r) return r;
    const auto now = platform::clock::now();
    if (now >= deadline) return {};
    auto wake = std::min(deadline, now + SLICE);
    if (batch.repeat_candidate && (!batch.guard.has() || !holds_button(batch)))
      wake = std::min(wake, std::max(now, batch.repeat_candidate->second));
    platform::clock::sleep_until(wake);
  }
}

Result<void> prepare_keyboard(Batch& batch, TargetCheck check) {
  if (!batch.guard.has()) return {};
  if (batch.key_window.reached) {
    if (batch.key_window.recheck) return reach_key_window(batch);
    return {};
  }
  if (auto record = batch.guard.borrow()) {
    (*record)->window_addressed = true;
    (*record)->window_primed = true;
  }
  if (const auto* target = batch.surface.target()) {
    if (check == TargetCheck::Unmoved) {
      if (auto r = windows::validate(batch.surface); !r) return r;
    } else {
      auto live = windows::current_window(*target);
      if (!live) return std::unexpected(std::move(live.error()));
      if (auto r = target->require_match(*live); !r) return r;
    }
  }
  return reach_key_window(batch);
}

Result<std::vector<actions::Key>> press(Batch& batch, const std::vector<actions::Key>& keys) {
  if (auto r = prepare_keyboard(batch); !r) return std::unexpected(std::move(r.error()));
  std::vector<actions::Key> pressed;
  for (const auto& key : keys) {
    const bool held = std::ranges::any_of(batch.held, [&](const Held& h) { return h.kind == Held::Kind::Key && h.key == key; });
    if (held) continue;
    auto event = key_event(key.modifier_flag != 0, key.keycode, true, held_flags(batch) | key.modifier_flag);
    if (!event) return std::unexpected(std::move(event.error()));
    if (auto r = space_keys(batch); !r) return std::unexpected(std::move(r.error()));
    if (auto r = post_key(batch, **event); !r) return std::unexpected(std::move(r.error()));
    batch.held.push_back(Held{Held::Kind::Key, actions::Button::Left, key});
    pressed.push_back(key);
    if (key.modifier_flag == 0) batch.repeat_candidate.emplace(key, platform::clock::now() + batch.initial_repeat);
  }
  return pressed;
}

Result<void> lift(Batch& batch, const std::vector<actions::Key>& keys, Spacing spacing) {
  for (auto k = keys.rbegin(); k != keys.rend(); ++k) {
    const auto& key = *k;
    auto entry = std::ranges::find_if(batch.held.rbegin(), batch.held.rend(),
                                      [&](const Held& h) { return h.kind == Held::Kind::Key && h.key == key; });
    if (entry == batch.held.rend()) continue;
    if (key.modifier_flag != 0) {
      if (spacing == Spacing::Uncut) {
        space_keys_uncut(batch);
      } else if (auto r = space_keys(batch); !r) {
        return r;
      }
    }
    // The key-up is built before the key leaves the held list: when it cannot be, the key stays
    // held so that the end-of-batch release still lifts it.
    std::uint64_t remaining = 0;
    for (auto h = batch.held.rbegin(); h != batch.held.rend(); ++h)
      if (h != entry && h->kind == Held::Kind::Key) remaining |= h->key.modifier_flag;
    auto event = key_event(key.modifier_flag != 0, key.keycode, false, remaining);
    if (!event) return std::unexpected(std::move(event.error()));
    batch.held.erase(std::next(entry).base());
    if (batch.repeat_candidate && batch.repeat_candidate->first == key) batch.repeat_candidate.reset();
    post_unchecked(batch, **event);
    batch.last_key_time = platform::clock::now();
  }
  return {};
}

Result<void> tap(Batch& batch, std::uint16_t keycode) {
  auto pressed = press(batch, {actions::Key{keycode, 0}});
  if (!pressed) return std::unexpected(std::move(pressed.error()));
  return lift(batch, *pressed);
}

}  // namespace macos::input
