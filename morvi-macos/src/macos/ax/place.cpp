#include "macos/ax/place.h"

#include <fmt/format.h>

#include "macos/ax/app_windows.h"
#include "macos/ax/shared.h"

namespace macos::ax {
namespace {

namespace pax = platform::ax;

Result<void> set_value(const Element& window, std::string_view name, const Ref& value) {
  if (pax::type_of(value) == pax::TypeId::None) {
    return fail(error::Code::AccessibilityFailed, fmt::format("AX {} value creation failed", name));
  }
  return ax_result(pax::set_attribute_value(window.ref(), name, value), name);
}

}  // namespace

Result<bool> place(pid_t pid, std::uint32_t window, std::optional<pax::Size> size, pax::Point origin, const PlaceGate& gate) {
  if (!gate()) return false;  // the guard goes at once: this only asks whether to go on
  auto element = application_window(pid, window);
  if (!element) return std::unexpected(std::move(element.error()));
  // The lookup left its own short time-out on the handle; writes get the writes' time.
  pax::set_messaging_timeout(element->ref(), WRITE_TIMEOUT_S);
  {
    auto guard = gate();
    if (!guard) return false;
    if (auto r = set_value(*element, POSITION, pax::value(origin)); !r) return std::unexpected(std::move(r.error()));
  }
  if (size) {
    auto guard = gate();
    if (!guard) return false;
    if (auto r = set_value(*element, SIZE, pax::value(*size)); !r) return std::unexpected(std::move(r.error()));
  }
  return true;
}

}  // namespace macos::ax
