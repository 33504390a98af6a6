#include "macos/ax/keyboard.h"

#include <array>
#include <string>

#include "macos/ax/app_windows.h"
#include "macos/ax/live.h"
#include "macos/ax/shared.h"
#include "macos/ax/walk.h"

namespace macos::ax {
namespace {

constexpr int MOST_SHEETS = 64;

// A window element's number, or the read's error.
Result<std::pair<Element, std::uint32_t>> numbered(Walk& walk, Ref object, WindowFunction function) {
  auto element = Element::checked(std::move(object));
  if (!element) return std::unexpected(std::move(element.error()));
  auto number = walk.window_id(*element, function);
  if (!number) return std::unexpected(std::move(number.error()));
  return std::pair{std::move(*element), *number};
}

// The numbers of the window and its parents for as long as they are sheets. Read errors end the
// climb without failing the caller.
std::vector<std::uint32_t> sheets_from(Walk& walk, Element at, WindowFunction function) {
  std::vector<std::uint32_t> out;
  for (int level = 0; level < MOST_SHEETS; ++level) {
    auto slots = walk.attributes(at, std::array<std::string_view, 2>{ROLE, PARENT});
    if (!slots) break;
    auto role = walk.text(std::move((*slots)[0]), ROLE, ROLE_BYTES);
    if (!role || !*role || **role != "AXSheet") break;
    if (auto number = walk.window_id(at, function)) out.push_back(*number);
    auto& parent = (*slots)[1];
    if (!parent || !*parent) break;
    auto next = Element::checked(std::move(**parent));
    if (!next) break;
    at = std::move(*next);
  }
  return out;
}

}  // namespace

Result<Keyboard> keyboard(pid_t pid) {
  const auto function = get_window();
  if (!function) return fail(error::Code::Unsupported, std::string(LOOKUP_UNAVAILABLE));
  auto app = application_element(pid);
  if (!app) return std::unexpected(std::move(app.error()));
  auto walk = Walk::open(WINDOW_READ_MS);

  auto both = walk.attributes(*app, std::array<std::string_view, 2>{"AXFocusedWindow", "AXFocusedUIElement"});
  if (!both) return std::unexpected(std::move(both.error()));
  auto& [window_slot, element_slot] = *both;

  std::optional<Element> focused;
  if (element_slot && *element_slot) {
    if (auto e = Element::checked(**element_slot)) focused = std::move(*e);
  }
  if (!focused) {
    if (auto direct = Live::of(*app).copy("AXFocusedUIElement"); direct && *direct) {
      if (auto e = Element::checked(std::move(**direct))) focused = std::move(*e);
    }
  }

  Keyboard out;
  std::optional<Element> window;
  if (!window_slot) return std::unexpected(std::move(window_slot.error()));
  std::optional<Ref> window_ref = std::move(*window_slot);
  if (!window_ref && focused) {
    auto slots = walk.attributes(*focused, std::array<std::string_view, 1>{"AXWindow"});
    if (!slots) return std::unexpected(std::move(slots.error()));
    auto& slot = (*slots)[0];
    if (!slot) return std::unexpected(std::move(slot.error()));
    window_ref = std::move(*slot);
  }
  if (window_ref) {
    auto found = numbered(walk, std::move(*window_ref), *function);
    if (!found) return std::unexpected(std::move(found.error()));
    out.window = found->second;
    window = std::move(found->first);
  }

  if (window) out.sheets = sheets_from(walk, *window, *function);

  if (focused) {
    auto number = walk.listed_window_id(*focused, *function);
    if (!number) return std::unexpected(std::move(number.error()));
    if (*number && **number != 0 && (!out.window || *out.window != **number)) {
      Keyboard::Holder holder{**number, std::nullopt};
      if (auto bounds = Live::of(*focused).point_bounds(0, 0); bounds && *bounds) holder.bounds = **bounds;
      out.holder = holder;
    }
  }
  return out;
}

}  // namespace macos::ax
