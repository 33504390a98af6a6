// Event records, their creation, the real pointer and the displays at a point.
#include "platform/events.h"

#include <algorithm>
#include <utility>

#include "platform/faults.h"
#include "platform/world.h"

namespace platform::events {
namespace {

// A creation fault: the shared name or the kind's own.
bool refused(std::string_view kind) {
  const bool all = faults::check("event_create").has_value();
  const bool own = faults::check(kind).has_value();
  return all || own;
}

EventRef made(const EventSource* source, EventType t, Point location) {
  auto e = std::make_shared<Event>();
  e->type = t;
  e->location = location;
  if (source) e->source_state = source->state;
  return e;
}

}  // namespace

EventRef create(const EventSource* source) {
  if (refused("event_create_null")) return nullptr;
  return made(source, type::NULL_EVENT, pointer_location());
}

EventRef create_mouse(const EventSource* source, EventType t, Point location, MouseButton button) {
  if (refused("event_create_mouse")) return nullptr;
  auto e = made(source, t, location);
  e->button = button;
  switch (t) {
    case type::LEFT_MOUSE_DOWN:
    case type::LEFT_MOUSE_UP:
    case type::RIGHT_MOUSE_DOWN:
    case type::RIGHT_MOUSE_UP:
    case type::OTHER_MOUSE_DOWN:
    case type::OTHER_MOUSE_UP:
      e->fields[field::MOUSE_CLICK_STATE] = 1;
      break;
    default:
      break;
  }
  return e;
}

EventRef create_keyboard(const EventSource* source, std::uint16_t key_code, bool down) {
  if (refused("event_create_keyboard")) return nullptr;
  auto e = made(source, down ? type::KEY_DOWN : type::KEY_UP, pointer_location());
  e->fields[field::KEYBOARD_KEYCODE] = key_code;
  return e;
}

EventRef create_scroll(const EventSource* source, ScrollUnit unit, std::uint32_t wheels, std::int32_t wheel1,
                       std::int32_t wheel2, std::int32_t wheel3) {
  if (refused("event_create_scroll")) return nullptr;
  if (wheels < 1 || wheels > 3) return nullptr;
  (void)unit;  // the deltas keep the unit they were given in
  auto e = made(source, type::SCROLL_WHEEL, pointer_location());
  const std::int32_t deltas[] = {wheel1, wheels >= 2 ? wheel2 : 0, wheels >= 3 ? wheel3 : 0};
  e->fields[field::SCROLL_DELTA_AXIS_1] = deltas[0];
  e->fields[field::SCROLL_DELTA_AXIS_2] = deltas[1];
  e->fields[field::SCROLL_DELTA_AXIS_3] = deltas[2];
  return e;
}

std::int64_t integer_field(const Event& event, Field f) {
  auto it = event.fields.find(f);
  return it == event.fields.end() ? 0 : it->second;
}

void set_integer_field(Event& event, Field f, std::int64_t value) { event.fields[f] = value; }

void set_unicode_string(Event& event, std::u16string_view text) {
  event.unicode.assign(text.substr(0, std::min(text.size(), MAX_UNICODE_LENGTH)));
}

Point pointer_location() {
  return world::read([](const world::World& w) { return Point{w.pointer.x, w.pointer.y}; });
}

int warp_pointer(Point to) {
  if (auto status = faults::check("warp_pointer")) return *status != 0 ? *status : -1;
  world::change([&](world::World& w) { w.pointer = {to.x, to.y}; });
  return 0;
}

bool cursor_visible() {
  const auto [visible, until] = world::read([](const world::World& w) { return std::pair{w.cursor_visible, w.cursor_hidden_until}; });
  return visible && (!until || clock::now() >= *until);
}

std::expected<std::vector<DisplayId>, int> displays_with_point(Point p, std::uint32_t max) {
  if (auto status = faults::check("displays")) return std::unexpected(*status != 0 ? *status : -1);
  return world::read([&](const world::World& w) {
    std::vector<DisplayId> out;
    for (const auto& d : w.displays) {
      if (out.size() >= max) break;
      if (d.online && d.bounds.contains(p.x, p.y)) out.push_back(d.id);
    }
    return out;
  });
}

}  // namespace platform::events

namespace platform::sim::events {

void set_cursor_visible(bool visible) {
  world::change([&](world::World& w) {
    w.cursor_visible = visible;
    w.cursor_hidden_until.reset();
  });
}

void hide_cursor_for(clock::Duration duration) {
  const auto until = clock::now() + duration;
  world::change([&](world::World& w) { w.cursor_hidden_until = until; });
}

}  // namespace platform::sim::events
