#include "macos/ax/live.h"

#include <algorithm>
#include <array>
#include <cmath>
#include <limits>

#include "macos/ax/elements.h"
#include "macos/ax/shared.h"
#include "macos/ax/text.h"
#include "macos/ax/walk.h"

namespace macos::ax {

namespace pax = platform::ax;

namespace {

constexpr float READ_TIMEOUT_S = 0.1f;
constexpr std::size_t MAX_ACTIONS = 256;
constexpr std::size_t ACTION_NAME_LIMIT = 256;
constexpr std::uint64_t VALIDATE_BUDGET_MS = 1500;
constexpr int VALIDATE_CHAIN = 65;  // the element and up to 64 ancestors
constexpr std::string_view WINDOW = "AXWindow";

error::Error detached() {
  return error::Error(error::Code::StaleRef, "AX element is no longer attached to the observed target");
}

Result<void> set_timeout(const Ref& ref, float seconds) {
  return ax_result(pax::set_messaging_timeout(ref, seconds), "Set AX messaging timeout");
}

}  // namespace

Result<void> Live::read_timeout() const {
  if (auto asked = ask_stop(); !asked) return asked;
  return set_timeout(ref_, READ_TIMEOUT_S);
}
Result<void> Live::write_timeout() const { return set_timeout(ref_, WRITE_TIMEOUT_S); }

Result<Live> Live::application(pid_t pid) {
  Ref app = pax::create_application(pid);
  if (pax::type_of(app) == pax::TypeId::None)
    return fail(error::Code::AccessibilityFailed, "AX application creation returned null");
  auto element = Element::checked(std::move(app));
  if (!element) return std::unexpected(std::move(element.error()));
  return Live(element->ref());
}

Result<Live> Live::system_wide() {
  Ref wide = pax::create_system_wide();
  if (pax::type_of(wide) == pax::TypeId::None)
    return fail(error::Code::AccessibilityFailed, "AX system-wide element creation returned null");
  auto element = Element::checked(std::move(wide));
  if (!element) return std::unexpected(std::move(element.error()));
  return Live(element->ref());
}

Live Live::from_ledger(model::ElementRef element) { return Live(borrowed(element)); }

std::optional<Live> Live::element_at(double x, double y) const {
  if (!read_timeout()) return std::nullopt;
  Ref found;
  const Status status = pax::copy_element_at_position(ref_, static_cast<float>(x), static_cast<float>(y), found);
  if (status != pax::SUCCESS) return std::nullopt;
  auto element = Element::checked(std::move(found));
  if (!element) return std::nullopt;
  return Live(element->ref());
}

Result<std::optional<Ref>> Live::copy(std::string_view name) const {
  if (auto r = read_timeout(); !r) return std::unexpected(std::move(r.error()));
  Ref value;
  const Status status = pax::copy_attribute_value(ref_, name, value);
  // No data is not a failure.
  if (status == pax::ATTRIBUTE_UNSUPPORTED || status == pax::NO_VALUE) return std::optional<Ref>();
  if (auto r = ax_result(status, name); !r) return std::unexpected(std::move(r.error()));
  if (pax::type_of(value) == pax::TypeId::None) return std::optional<Ref>();
  return std::optional<Ref>(std::move(value));
}

Result<std::optional<std::string>> Live::string(std::string_view name) const {
  auto value = copy(name);
  if (!value) return std::unexpected(std::move(value.error()));
  if (!*value) return std::optional<std::string>();
  return macos::text::whole(**value);
}

Result<std::optional<nlohmann::json>> Live::value(std::string_view name) const {
  auto value = copy(name);
  if (!value) return std::unexpected(std::move(value.error()));
  if (!*value) return std::optional<nlohmann::json>();
  const Ref& object = **value;
  if (auto text = macos::text::whole(object)) return std::optional<nlohmann::json>(std::move(*text));
  if (auto flag = pax::boolean_value(object)) return std::optional<nlohmann::json>(*flag);
  if (auto number = pax::number_f64(object); number && number->exact && std::isfinite(number->value))
    return std::optional<nlohmann::json>(number->value);
  return std::optional<nlohmann::json>();
}

Result<std::optional<bool>> Live::boolean(std::string_view name) const {
  auto value = copy(name);
  if (!value) return std::unexpected(std::move(value.error()));
  if (!*value) return std::optional<bool>();
  return pax::boolean_value(**value);
}

Result<std::optional<Live>> Live::element(std::string_view name) const {
  auto value = copy(name);
  if (!value) return std::unexpected(std::move(value.error()));
  if (!*value) return std::optional<Live>();
  auto element = Element::checked(std::move(**value));
  if (!element) return std::optional<Live>();
  return std::optional<Live>(Live(element->ref()));
}

Result<std::vector<Live>> Live::children_up_to(std::string_view name, std::size_t max) const {
  auto value = copy(name);
  if (!value) return std::unexpected(std::move(value.error()));
  std::vector<Live> out;
  if (!*value) return out;
  const std::int64_t count = pax::array_count(**value);
  const auto n = std::min<std::uint64_t>(static_cast<std::uint64_t>(std::max<std::int64_t>(count, 0)), max);
  for (std::uint64_t i = 0; i < n; ++i) {
    auto element = Element::checked(pax::array_at(**value, static_cast<std::int64_t>(i)));
    if (element) out.push_back(Live(element->ref()));
  }
  return out;
}

Result<std::size_t> Live::child_count(std::string_view name) const {
  auto value = copy(name);
  if (!value) return std::unexpected(std::move(value.error()));
  if (!*value) return std::size_t{0};
  return static_cast<std::size_t>(std::max<std::int64_t>(pax::array_count(**value), 0));
}

Result<std::vector<std::string>> Live::actions() const {
  if (auto r = read_timeout(); !r) return std::unexpected(std::move(r.error()));
  Ref names;
  const Status status = pax::copy_action_names(ref_, names);
  std::vector<std::string> out;
  if (status == pax::API_DISABLED) return fail(error::Code::PermissionDenied, "Accessibility permission is not granted");
  if (status != pax::SUCCESS) return out;
  const std::int64_t count = pax::array_count(names);
  if (count <= 0) return out;
  if (static_cast<std::uint64_t>(count) > MAX_ACTIONS)
    return fail(error::Code::TooLarge, "AX action names exceed 256 entries");
  for (std::int64_t i = 0; i < count; ++i) {
    const Ref name = pax::array_at(names, i);
    if (pax::type_of(name) != pax::TypeId::String) continue;
    auto copied = macos::text::bounded(name, ACTION_NAME_LIMIT);
    if (!copied) return std::unexpected(std::move(copied.error()));
    if (copied->second) return fail(error::Code::TooLarge, "AX action name exceeds 256 UTF-8 bytes");
    out.push_back(std::move(copied->first));
  }
  std::ranges::sort(out);
  out.erase(std::unique(out.begin(), out.end()), out.end());
  return out;
}

Result<bool> Live::settable(std::string_view name) const {
  if (auto r = read_timeout(); !r) return std::unexpected(std::move(r.error()));
  bool settable = false;
  const Status status = pax::is_attribute_settable(ref_, name, settable);
  if (status == pax::SUCCESS) return settable;
  if (status == pax::API_DISABLED) return fail(error::Code::PermissionDenied, "Accessibility permission is not granted");
  return false;
}

std::optional<pid_t> Live::pid() const {
  pid_t pid = 0;
  if (pax::get_pid(ref_, pid) != pax::SUCCESS || pid <= 0) return std::nullopt;
  return pid;
}

Result<std::optional<model::Bounds>> Live::point_bounds(double origin_x, double origin_y) const {
  auto position = copy(POSITION);
  if (!position) return std::unexpected(std::move(position.error()));
  auto size = copy(SIZE);
  if (!size) return std::unexpected(std::move(size.error()));
  return bounds(std::move(*position), std::move(*size), origin_x, origin_y);
}

std::optional<std::uint32_t> Live::window_id() const {
  const auto function = get_window();
  if (!function) return std::nullopt;
  if (!read_timeout()) return std::nullopt;
  std::uint32_t number = 0;
  if ((*function)(ref_, number) != pax::SUCCESS || number == 0) return std::nullopt;
  return number;
}

Result<void> Live::perform(std::string_view action) const {
  if (auto r = write_timeout(); !r) return r;
  // Every operation sets its own time-out first, so none is put back here: a failure to do so
  // must not turn an action that took place into one reported as failed.
  return ax_result(pax::perform_action(ref_, action), action);
}

Result<void> Live::set_bool(std::string_view name, bool value) const {
  if (auto r = write_timeout(); !r) return r;
  return ax_result(pax::set_attribute_value(ref_, name, pax::boolean(value)), name);
}

Result<void> Live::set_string(std::string_view name, std::string_view text) const {
  if (auto r = write_timeout(); !r) return r;
  return ax_result(pax::set_attribute_value(ref_, name, pax::string(text)), name);
}

Result<void> Live::set_value(std::string_view name, const nlohmann::json& value) const {
  if (value.is_boolean()) return set_bool(name, value.get<bool>());
  if (value.is_string()) return set_string(name, value.get_ref<const std::string&>());
  if (value.is_number()) {
    const double number = value.get<double>();
    if (!std::isfinite(number)) return fail(error::Code::BadParams, "AX value must be finite");
    if (auto r = write_timeout(); !r) return r;
    return ax_result(pax::set_attribute_value(ref_, name, pax::number(number)), name);
  }
  return fail(error::Code::BadParams, "AX value must be text, a number, or a boolean");
}

namespace {

constexpr std::string_view MARKER_FOR_INDEX = "AXTextMarkerForIndex";
constexpr std::string_view MARKER_RANGE = "AXSelectedTextMarkerRange";
constexpr std::string_view TEXT_RANGE = "AXSelectedTextRange";
constexpr auto SIGNED_MAX = static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max());

// The marker at a text index; absent when the element has none to give.
Result<std::optional<Ref>> marker_at(const Ref& element, std::uint64_t index) {
  if (auto asked = ask_stop(); !asked) return std::unexpected(std::move(asked.error()));
  Ref marker;
  const Status status =
      pax::copy_parameterized_attribute_value(element, MARKER_FOR_INDEX, pax::number(static_cast<std::int64_t>(index)), marker);
  if (status == pax::NO_VALUE || status == pax::ATTRIBUTE_UNSUPPORTED) return std::optional<Ref>();
  if (auto r = ax_result(status, MARKER_FOR_INDEX); !r) return std::unexpected(std::move(r.error()));
  if (pax::type_of(marker) == pax::TypeId::None) return std::optional<Ref>();
  return std::optional<Ref>(std::move(marker));
}

}  // namespace

Result<void> Live::set_selection(std::uint64_t start, std::uint64_t length,
                                 const std::function<Result<void>()>& check) const {
  if (auto r = read_timeout(); !r) return r;
  if (const auto make_range = text_marker_range_create()) {
    auto markers = settable(MARKER_RANGE);
    if (!markers) return std::unexpected(std::move(markers.error()));
    if (*markers) {
      if (length > std::numeric_limits<std::uint64_t>::max() - start)
        return fail(error::Code::BadParams, "Text selection end is too large");
      const std::uint64_t end = start + length;
      if (start > SIGNED_MAX || end > SIGNED_MAX) return fail(error::Code::BadParams, "Text marker index is too large");
      auto first = marker_at(ref_, start);
      if (!first) return std::unexpected(std::move(first.error()));
      auto last = marker_at(ref_, end);
      if (!last) return std::unexpected(std::move(last.error()));
      if (*first && *last) {
        const Ref range = (*make_range)(**first, **last);
        if (pax::type_of(range) == pax::TypeId::None)
          return fail(error::Code::AccessibilityFailed, "AX text marker range creation failed");
        if (check)
          if (auto r = check(); !r) return r;
        return ax_result(pax::set_attribute_value(ref_, MARKER_RANGE, range), MARKER_RANGE);
      }
      // Fewer than two markers: the plain range below.
    }
  }
  auto plain = settable(TEXT_RANGE);
  if (!plain) return std::unexpected(std::move(plain.error()));
  if (!*plain) return fail(error::Code::Unsupported, "The element does not support text selection");
  if (start > SIGNED_MAX) return fail(error::Code::BadParams, "Text selection start is too large");
  if (length > SIGNED_MAX) return fail(error::Code::BadParams, "Text selection length is too large");
  const Ref range = pax::value(pax::Range{static_cast<std::int64_t>(start), static_cast<std::int64_t>(length)});
  if (pax::value_type(range) != pax::ValueType::Range)
    return fail(error::Code::AccessibilityFailed, "AX selection range creation failed");
  if (check)
    if (auto r = check(); !r) return r;
  return ax_result(pax::set_attribute_value(ref_, TEXT_RANGE, range), TEXT_RANGE);
}

Result<std::optional<Live>> Live::scrollable_ancestor(std::span<const std::string_view> roles, std::size_t limit) const {
  Live current = *this;
  for (std::size_t looked = 0; looked < limit; ++looked) {
    auto role = current.string(ROLE);
    if (!role) return std::unexpected(std::move(role.error()));
    if (*role && std::ranges::find(roles, std::string_view(**role)) != roles.end()) return std::optional<Live>(current);
    auto parent = current.copy(PARENT);
    if (!parent) return std::unexpected(std::move(parent.error()));
    if (!*parent) return std::optional<Live>();
    auto element = Element::checked(std::move(**parent));
    if (!element) return std::optional<Live>();
    current = Live(element->ref());
  }
  return std::optional<Live>();
}

Result<void> Live::validate(const model::Surface& surface, const model::ElementLedger& ledger) const {
  const Elements* elements = Elements::of(ledger);
  if (!elements) return fail(error::Code::StaleRef, "AX element ledger is unavailable");
  Walk walk = Walk::open(VALIDATE_BUDGET_MS);

  auto current = Element::checked(ref_);
  if (!current) return std::unexpected(std::move(current.error()));
  for (int examined = 0; examined < VALIDATE_CHAIN; ++examined) {
    const auto known = elements->elements.find(*current);
    if (known == elements->elements.end()) return fail(detached());

    auto slots = walk.attributes(*current, std::array<std::string_view, 2>{ROLE, PARENT});
    if (!slots) return std::unexpected(std::move(slots.error()));
    auto role = walk.text(std::move((*slots)[0]), ROLE, 256);
    if (!role) return std::unexpected(std::move(role.error()));
    auto& parent_slot = (*slots)[1];
    if (!parent_slot) return std::unexpected(std::move(parent_slot.error()));
    std::optional<Element> parent;
    if (*parent_slot) {
      auto checked = Element::checked(std::move(**parent_slot));
      if (!checked) return std::unexpected(std::move(checked.error()));
      parent = std::move(*checked);
    }
    if (!*role) return fail(detached());

    if (surface.is_screen()) {
      const auto entry = elements->entries.find(known->second);
      if (entry != elements->entries.end() && !entry->second.node.parent_id && entry->second.element == *current)
        return {};
    } else if (const model::Target* target = surface.target()) {
      if (**role == MENU_BAR) {
        if (!parent) return fail(detached());
        auto app = Element::checked(pax::create_application(target->pid));
        if (app && *parent == *app) return {};
        return fail(detached());
      }
      if (**role == WINDOW) {
        const auto function = get_window();
        if (!function) return fail(error::Code::Unsupported, "Exact AX window lookup is unavailable");
        auto number = walk.window_id(*current, *function);
        if (!number) return std::unexpected(std::move(number.error()));
        if (*number == target->window_id) return {};
        return fail(detached());
      }
    }
    if (!parent) return fail(detached());
    current = std::move(*parent);
  }
  return fail(detached());
}

}  // namespace macos::ax
