// The event calls of the simulated window-server framework, over the event records of
// platform/events.h and the process route of the simulated desktop.
#include "events.h"

#include <array>
#include <atomic>
#include <mutex>

#include "../events/log.h"
#include "../events/routes.h"
#include "platform/events.h"
#include "platform/faults.h"

// A message as the authentication class makes it; what it says is copied onto the event it is
// attached to, so a message only has to live until then.
struct platform::skylight::AuthenticationMessage {
  platform::events::AuthenticationMessage value;
};

namespace platform::sim::skylight_events {
namespace {

namespace pe = platform::events;

// Messages are handed out from a ring: the caller attaches one at once, long before it comes round.
constexpr std::size_t RING = 1024;
struct Ring {
  std::mutex mutex;
  std::array<AuthenticationMessage, RING> slots{};
  std::size_t next = 0;
};
Ring& ring() {
  static Ring* r = new Ring();  // never destroyed: other threads may post while the process exits
  return *r;
}

std::uintptr_t record_of(const pe::Event* event) { return reinterpret_cast<std::uintptr_t>(event); }

bool is_key(pe::EventType t) {
  return t == pe::type::KEY_DOWN || t == pe::type::KEY_UP || t == pe::type::FLAGS_CHANGED;
}

}  // namespace

void post_to_pid(pid_t pid, pe::Event* event) {
  if (!event) return;
  // An application takes keyboard events posted to it only with an authentication message made for
  // that very event and pid; others are dropped, and the log says so.
  if (is_key(event->type)) {
    const auto& a = event->authentication;
    if (!a || a->pid != pid || a->record != record_of(event)) {
      event_log::Record r;
      r.route = event_log::Route::Pid;
      r.pid = pid;
      r.type = static_cast<int>(event->type);
      r.key_code = static_cast<int>(pe::integer_field(*event, pe::field::KEYBOARD_KEYCODE));
      r.action = "unauthenticated";
      event_log::append(std::move(r));
      return;
    }
  }
  events::deliver_to_pid(pid, *event);
}

void set_authentication_message(pe::Event* event, AuthenticationMessage* message) {
  if (!event) return;
  if (message) event->authentication = message->value;
  else event->authentication.reset();
}

EventRecord* record_pointer(pe::Event* event) {
  if (!event || faults::check(platform::skylight::RECORD_POINTER)) return nullptr;
  return reinterpret_cast<EventRecord*>(event);
}

void set_window_location(pe::Event* event, platform::skylight::Point local) {
  if (event) event->window_location = pe::Point{local.x, local.y};
}

void set_integer_value_field(pe::Event* event, std::uint32_t field, std::int64_t value) {
  if (event) event->window_server_fields[field] = value;
}

AuthenticationMessage* make_message(EventRecord* record, pid_t pid, std::int32_t version) {
  auto& r = ring();
  std::lock_guard lock(r.mutex);
  auto& slot = r.slots[r.next++ % RING];
  slot.value = {reinterpret_cast<std::uintptr_t>(record), pid, version};
  return &slot;
}

}  // namespace platform::sim::skylight_events
