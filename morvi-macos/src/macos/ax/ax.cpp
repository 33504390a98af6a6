#include "macos/ax/ax.h"

#include <atomic>
#include <cmath>
#include <mutex>

#include <fmt/format.h>

namespace macos::ax {

namespace pax = platform::ax;

Result<Element> Element::checked(Ref object) {
  if (pax::type_of(object) != pax::TypeId::Element)
    return fail(error::Code::AccessibilityFailed, "AX attribute contained a non-element object");
  return Element(std::move(object));
}

Result<void> ax_result(Status status, std::string_view operation) {
  if (status == pax::SUCCESS) return {};
  if (status == pax::API_DISABLED)
    return fail(error::Code::PermissionDenied, "Accessibility permission is not granted");
  error::Error e(error::Code::AccessibilityFailed, fmt::format("{} failed with AX error {}", operation, status));
  e.os_status = status;
  return fail(std::move(e));
}

Result<Answer> decoded(Ref object, std::string_view name) {
  const auto type = pax::type_of(object);
  if (type == pax::TypeId::None || type == pax::TypeId::Null) return Answer::null();
  if (type == pax::TypeId::Value && pax::value_type(object) == pax::ValueType::Error) {
    const auto status = pax::value_error(object);
    if (!status) return fail(error::Code::AccessibilityFailed, fmt::format("AX error value could not be decoded: {}", name));
    return Answer::error(*status);
  }
  return Answer::value(std::move(object));
}

Result<std::optional<Ref>> slot(Answer answer, std::string_view name) {
  if (auto* v = std::get_if<Answer::Value>(&answer.kind)) return std::optional<Ref>(std::move(v->object));
  if (auto* e = std::get_if<Answer::Error>(&answer.kind)) {
    if (e->status == pax::API_DISABLED || e->status == pax::CANNOT_COMPLETE || e->status == pax::INVALID_UI_ELEMENT) {
      auto r = ax_result(e->status, name);
      return std::unexpected(std::move(r.error()));
    }
  }
  return std::optional<Ref>();
}

Result<std::optional<model::Bounds>> bounds(std::optional<Ref> position, std::optional<Ref> size, double origin_x,
                                            double origin_y) {
  if (!position || !size) return std::optional<model::Bounds>();
  if (pax::type_of(*position) != pax::TypeId::Value || pax::type_of(*size) != pax::TypeId::Value)
    return fail(error::Code::AccessibilityFailed, "AX geometry is not an AXValue");
  if (pax::value_type(*position) != pax::ValueType::Point || pax::value_type(*size) != pax::ValueType::Size)
    return fail(error::Code::AccessibilityFailed, "AX geometry has an unexpected value type");
  const auto point = pax::value_point(*position);
  const auto extent = pax::value_size(*size);
  if (!point || !extent) return fail(error::Code::AccessibilityFailed, "AX geometry could not be decoded");
  model::Bounds b{point->x - origin_x, point->y - origin_y, extent->width, extent->height};
  const bool finite = std::isfinite(b.x) && std::isfinite(b.y) && std::isfinite(b.width) && std::isfinite(b.height);
  if (!finite || !(b.width > 0) || !(b.height > 0)) return std::optional<model::Bounds>();
  return std::optional<model::Bounds>(b);
}

Status set_true(const Element& element, std::string_view name) {
  return pax::set_attribute_value(element.ref(), name, pax::boolean(true));
}

namespace {
// 0: not looked up yet, 1: present, 2: missing. Looking up twice gives the same answer, so a race
// between two first users is harmless.
std::atomic<int> window_lookup{0};
}  // namespace

std::optional<WindowFunction> get_window() {
  int state = window_lookup.load(std::memory_order_acquire);
  if (state == 0) {
    state = pax::resolvable(pax::GET_WINDOW) ? 1 : 2;
    window_lookup.store(state, std::memory_order_release);
  }
  if (state == 2) return std::nullopt;
  return &pax::get_window;
}

void reset_get_window() { window_lookup.store(0, std::memory_order_release); }

namespace {
// Guarded so that threads asking at the same time share one lookup.
std::mutex marker_lookup_mutex;
std::optional<bool> marker_lookup;
}  // namespace

std::optional<MarkerRangeFunction> text_marker_range_create() {
  std::lock_guard lock(marker_lookup_mutex);
  if (!marker_lookup) marker_lookup = pax::resolvable(pax::TEXT_MARKER_RANGE_CREATE);
  if (!*marker_lookup) return std::nullopt;
  return &pax::text_marker_range_create;
}

void reset_text_marker_range_create() {
  std::lock_guard lock(marker_lookup_mutex);
  marker_lookup.reset();
}

namespace {
thread_local const std::function<Result<void>()>* STOP_SCOPE = nullptr;
}  // namespace

StopScope::StopScope(std::function<Result<void>()> check) : check_(std::move(check)), outer_(STOP_SCOPE) {
  STOP_SCOPE = &check_;
}

StopScope::~StopScope() { STOP_SCOPE = outer_; }

Result<void> ask_stop() {
  if (STOP_SCOPE == nullptr || !*STOP_SCOPE) return {};
  return (*STOP_SCOPE)();
}

}  // namespace macos::ax
