#include "macos/input/addressing.h"

#include "macos/skylight.h"

namespace macos::input {

namespace ev = platform::events;

void address_to(ev::Event& event, std::uint32_t window, ev::Point local) {
  ev::set_integer_field(event, ev::field::WINDOW_UNDER_POINTER, window);
  ev::set_integer_field(event, ev::field::WINDOW_UNDER_POINTER_THAT_CAN_HANDLE, window);
  const auto& table = skylight::symbols();
  if (auto set_field =
          table.get<platform::skylight::SetIntegerValueField>(skylight::Entry::SetIntegerValueField))
    set_field(&event, platform::skylight::FIELD_WINDOW, window);
  if (auto set_location = table.get<platform::skylight::SetWindowLocation>(skylight::Entry::SetWindowLocation))
    set_location(&event, platform::skylight::Point{local.x, local.y});
}

Result<std::pair<ev::EventRef, ev::EventRef>> primer(std::uint32_t window, ev::Point origin) {
  const ev::EventSource source{ev::SourceState::HidSystem};
  const ev::Point global{origin.x + PRIMER_POINT.x, origin.y + PRIMER_POINT.y};
  ev::EventRef pair[2];
  const ev::EventType types[2] = {ev::type::LEFT_MOUSE_DOWN, ev::type::LEFT_MOUSE_UP};
  for (int i = 0; i < 2; ++i) {
    pair[i] = ev::create_mouse(&source, types[i], global, ev::MouseButton::Left);
    if (!pair[i]) return fail(error::Code::InjectionFailed, "CoreGraphics refused to construct a mouse event");
    ev::set_integer_field(*pair[i], ev::field::MOUSE_CLICK_STATE, 0);
    pair[i]->flags = 0;
    address_to(*pair[i], window, PRIMER_POINT);
  }
  return std::pair{pair[0], pair[1]};
}

}  // namespace macos::input
