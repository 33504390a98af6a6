#include "macos/ax/windows.h"

#include <algorithm>
#include <cmath>
#include <limits>
#include <string>
#include <utility>

#include "macos/ax/live.h"
#include "macos/presence/arrange.h"
#include "platform/window_server.h"
#include "platform/workspace.h"

namespace macos::windows {
namespace {

namespace ws = platform::window_server;
namespace key = platform::window_server::key;
using nlohmann::json;

// 2^63 as a double: the first value past the 64-bit signed range.
constexpr double TWO_63 = 9223372036854775808.0;

bool fits_i32(std::int64_t v) {
  return v >= std::numeric_limits<std::int32_t>::min() && v <= std::numeric_limits<std::int32_t>::max();
}

bool in_u32(std::int64_t v, std::int64_t lowest) {
  return v >= lowest && v <= std::numeric_limits<std::uint32_t>::max();
}

std::int32_t self_pid() { return static_cast<std::int32_t>(platform::process::self()); }

// The list with the given option, or why there is none.
Result<json> copy_list(ws::ListOption option) {
  auto list = ws::window_list_entries(option);
  if (!list || !list->is_array()) return fail(error::Code::Internal, std::string(NO_LIST));
  if (list->size() > MAX_ENTRIES) return fail(error::Code::TooLarge, std::string(TOO_MANY));
  return std::move(*list);
}

// An alpha that is present and 0 or less hides the window; an absent one does not.
bool transparent(const Entry& entry) {
  auto alpha = number(entry, key::ALPHA);
  return alpha && *alpha <= 0;
}

bool within_a_point(const model::Bounds& a, const model::Bounds& b) {
  return std::abs(a.x - b.x) < 1 && std::abs(a.y - b.y) < 1 && std::abs(a.width - b.width) < 1 &&
         std::abs(a.height - b.height) < 1;
}

const Frame* find_frame(const std::vector<Frame>& frames, std::int64_t number) {
  auto it = std::find_if(frames.begin(), frames.end(), [&](const Frame& f) { return f.number == number; });
  return it == frames.end() ? nullptr : &*it;
}

model::Bounds from_rect(const platform::Rect& r) { return {r.x, r.y, r.width, r.height}; }

// Length of the UTF-8 sequence at the front of `s`, or 0 when it is not one (overlong forms,
// surrogates and values past U+10FFFF included).
std::size_t utf8_length(std::string_view s) {
  const auto byte = [&](std::size_t i) { return static_cast<unsigned char>(s[i]); };
  const auto continuation = [&](std::size_t i) { return i < s.size() && (byte(i) & 0xC0) == 0x80; };
  const unsigned char b = byte(0);
  if (b < 0x80) return 1;
  if (b >= 0xC2 && b <= 0xDF) return continuation(1) ? 2 : 0;
  if (b >= 0xE0 && b <= 0xEF) {
    if (!continuation(1) || !continuation(2)) return 0;
    if (b == 0xE0 && byte(1) < 0xA0) return 0;   // overlong
    if (b == 0xED && byte(1) >= 0xA0) return 0;  // surrogate
    return 3;
  }
  if (b >= 0xF0 && b <= 0xF4) {
    if (!continuation(1) || !continuation(2) || !continuation(3)) return 0;
    if (b == 0xF0 && byte(1) < 0x90) return 0;   // overlong
    if (b == 0xF4 && byte(1) >= 0x90) return 0;  // past U+10FFFF
    return 4;
  }
  return 0;
}

}  // namespace

// ---- readers of one entry ----------------------------------------------------------------------

const json* dictionary_value(const Entry& entry, std::string_view k) {
  if (!entry.is_object()) return nullptr;
  auto it = entry.find(std::string(k));
  return it == entry.end() ? nullptr : &*it;
}

std::optional<std::int64_t> integer(const Entry& entry, std::string_view k) {
  const json* v = dictionary_value(entry, k);
  if (!v) return std::nullopt;
  switch (v->type()) {
    case json::value_t::number_integer: return v->get<std::int64_t>();
    case json::value_t::number_unsigned: {
      const auto u = v->get<std::uint64_t>();
      if (u > static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max())) return std::nullopt;
      return static_cast<std::int64_t>(u);
    }
    case json::value_t::number_float: {
      const double d = v->get<double>();
      if (!std::isfinite(d) || std::trunc(d) != d || d < -TWO_63 || d >= TWO_63) return std::nullopt;
      return static_cast<std::int64_t>(d);
    }
    default: return std::nullopt;
  }
}

std::optional<double> number(const Entry& entry, std::string_view k) {
  const json* v = dictionary_value(entry, k);
  if (!v) return std::nullopt;
  switch (v->type()) {
    case json::value_t::number_float: return v->get<double>();
    case json::value_t::number_integer: {
      const auto i = v->get<std::int64_t>();
      const auto d = static_cast<double>(i);
      // Rounded up to 2^63 is past the range; otherwise the way back must give the same integer.
      if (d >= TWO_63 || static_cast<std::int64_t>(d) != i) return std::nullopt;
      return d;
    }
    case json::value_t::number_unsigned: {
      const auto u = v->get<std::uint64_t>();
      const auto d = static_cast<double>(u);
      if (d >= 2 * TWO_63 || static_cast<std::uint64_t>(d) != u) return std::nullopt;
      return d;
    }
    default: return std::nullopt;
  }
}

std::optional<bool> flag(const Entry& entry, std::string_view k) {
  const json* v = dictionary_value(entry, k);
  if (!v) return std::nullopt;
  if (v->is_boolean()) return v->get<bool>();
  if (v->is_number_unsigned()) return v->get<std::uint64_t>() != 0;
  if (auto i = integer(entry, k)) return *i != 0;
  return std::nullopt;
}

std::optional<model::Bounds> rect(const Entry& entry) {
  const json* b = dictionary_value(entry, key::BOUNDS);
  if (!b || !b->is_object()) return std::nullopt;
  auto x = number(*b, "X");
  auto y = number(*b, "Y");
  auto w = number(*b, "Width");
  auto h = number(*b, "Height");
  if (!x || !y || !w || !h) return std::nullopt;
  if (!std::isfinite(*x) || !std::isfinite(*y) || !std::isfinite(*w) || !std::isfinite(*h)) return std::nullopt;
  if (*w <= 0 || *h <= 0) return std::nullopt;
  return model::Bounds{*x, *y, *w, *h};
}

std::vector<const Entry*> entries(const json& list) {
  std::vector<const Entry*> out;
  if (!list.is_array()) return out;
  out.reserve(list.size());
  for (const auto& e : list)
    if (e.is_object()) out.push_back(&e);
  return out;
}

// ---- lists -------------------------------------------------------------------------------------

Result<json> window_list() { return copy_list(ws::ListOption::OnScreenOnly); }

Result<std::vector<WindowInfo>> on_screen() {
  auto list = window_list();
  if (!list) return fail(std::move(list.error()));
  const std::int32_t self = self_pid();
  std::vector<WindowInfo> out;
  for (const Entry* e : entries(*list)) {
    if (integer(*e, key::LAYER) != 0) continue;
    auto pid = integer(*e, key::OWNER_PID);
    if (pid && *pid == self) continue;
    if (transparent(*e)) continue;
    if (!pid || *pid <= 0 || !fits_i32(*pid)) continue;
    auto number = integer(*e, key::NUMBER);
    if (!number || !in_u32(*number, 1)) continue;
    auto bounds = rect(*e);
    if (!bounds || bounds->width < MIN_SIDE || bounds->height < MIN_SIDE) continue;
    WindowInfo w;
    if (const json* name = dictionary_value(*e, key::NAME); name && name->is_string())
      w.title = bounded_title(name->get_ref<const std::string&>());
    w.bounds = *bounds;
    w.pid = static_cast<std::int32_t>(*pid);
    w.number = static_cast<std::uint32_t>(*number);
    out.push_back(std::move(w));
  }
  return out;
}

Result<std::vector<Stacked>> stack() {
  auto list = window_list();
  if (!list) return fail(std::move(list.error()));
  const std::int32_t self = self_pid();
  std::vector<Stacked> out;
  for (const Entry* e : entries(*list)) {
    auto pid = integer(*e, key::OWNER_PID);
    if (!pid || *pid == self) continue;
    if (transparent(*e)) continue;
    if (!fits_i32(*pid)) continue;
    auto number = integer(*e, key::NUMBER);
    if (!number || !in_u32(*number, 0)) continue;
    auto layer = integer(*e, key::LAYER);
    if (!layer) continue;
    auto bounds = rect(*e);
    if (!bounds) continue;
    auto sharing = integer(*e, key::SHARING_STATE);
    out.push_back(Stacked{*layer, *bounds, static_cast<std::int32_t>(*pid), static_cast<std::uint32_t>(*number),
                          !sharing || *sharing == 0});
  }
  return out;
}

std::vector<Frame> all_frames() {
  auto list = copy_list(ws::ListOption::All);
  if (!list) return {};
  std::vector<Frame> out;
  for (const Entry* e : entries(*list)) {
    if (integer(*e, key::LAYER) != 0) continue;
    auto number = integer(*e, key::NUMBER);
    auto pid = integer(*e, key::OWNER_PID);
    auto bounds = rect(*e);
    if (!number || !pid || !bounds) continue;
    out.push_back(Frame{*number, *pid, *bounds});
  }
  return out;
}

Result<std::vector<Stacked>> screen_windows() {
  const model::Bounds d = main_display();
  auto all = stack();
  if (!all) return fail(std::move(all.error()));
  std::erase_if(*all, [&](const Stacked& s) {
    const auto& w = s.bounds;
    return !(d.x + d.width > w.x && d.y + d.height > w.y && d.x < w.x + w.width && d.y < w.y + w.height);
  });
  return std::move(*all);
}

// ---- targets -----------------------------------------------------------------------------------

std::optional<std::int64_t> started_ms(const platform::process::BsdInfo& info) {
  if (info.bytes != platform::process::BSD_INFO_BYTES) return std::nullopt;
  // The record's fields are read as signed, so values past the signed range count as negative.
  const auto seconds = static_cast<std::int64_t>(info.start_seconds);
  const auto micros = static_cast<std::int64_t>(info.start_microseconds);
  if (seconds < 0 || micros < 0) return std::nullopt;
  std::int64_t ms = 0;
  if (__builtin_mul_overflow(seconds, std::int64_t{1000}, &ms)) return std::nullopt;
  if (__builtin_add_overflow(ms, micros / 1000, &ms)) return std::nullopt;
  if (ms <= 0) return std::nullopt;
  return ms;
}

std::optional<std::int64_t> process_started_at_ms(std::int32_t pid) {
  return started_ms(platform::process::bsd_info(pid));
}

Result<model::Target> current_window(const model::Target& target) {
  auto windows = on_screen();
  if (!windows) return fail(std::move(windows.error()));
  auto it = std::find_if(windows->begin(), windows->end(), [&](const WindowInfo& w) {
    return w.pid == target.pid && w.number == target.window_id;
  });
  if (it == windows->end()) return fail(error::Code::StaleTarget, std::string(WINDOW_GONE));
  auto started = process_started_at_ms(target.pid);
  if (!started) return fail(error::Code::StaleTarget, std::string(PROCESS_GONE));
  return model::Target{target.pid, *started, target.window_id, it->bounds};
}

Result<model::Surface> refresh(const model::Surface& surface, bool allow_resize) {
  const model::Target* requested = surface.target();
  if (!requested) return surface;
  auto live = current_window(*requested);
  if (!live) return fail(std::move(live.error()));
  const bool same_window = live->pid == requested->pid &&
                           live->process_started_at_ms == requested->process_started_at_ms &&
                           live->window_id == requested->window_id;
  const bool same_size =
      live->bounds.width == requested->bounds.width && live->bounds.height == requested->bounds.height;
  // A move is accepted; a resize only when it was the arrangement's own. Another process under the
  // same pid is never the target, whatever the arrangement recorded for that window.
  if (same_window && (same_size || (allow_resize && arrange::resized_here(*requested, *live))))
    return model::Surface::window(std::move(*live));
  return fail(error::Code::StaleTarget, std::string(TARGET_CHANGED));
}

Result<void> validate(const model::Surface& surface) {
  const model::Target* requested = surface.target();
  if (!requested) return {};
  auto live = current_window(*requested);
  if (!live) return fail(std::move(live.error()));
  return requested->require_match(*live);
}

// ---- frames ------------------------------------------------------------------------------------

std::optional<std::uint32_t> twin_of(std::uint32_t number, std::span<const std::uint32_t> candidates) {
  const auto frames = all_frames();
  const Frame* window = find_frame(frames, number);
  if (!window) return std::nullopt;
  for (std::uint32_t candidate : candidates) {
    const Frame* other = find_frame(frames, candidate);
    if (other && within_a_point(other->bounds, window->bounds)) return candidate;
  }
  return std::nullopt;
}

std::vector<std::int32_t> twin_owners(std::uint32_t number) {
  const auto frames = all_frames();
  const Frame* window = find_frame(frames, number);
  if (!window) return {};
  std::vector<std::int32_t> out;
  for (const Frame& f : frames) {
    if (f.number == window->number || f.pid == window->pid) continue;
    if (!within_a_point(f.bounds, window->bounds) || !fits_i32(f.pid)) continue;
    out.push_back(static_cast<std::int32_t>(f.pid));
  }
  return out;
}

bool parked(const model::Bounds& b) {
  auto displays = ws::active_displays();
  if (!displays || displays->empty()) return false;
  if (displays->size() > MAX_DISPLAYS) displays->resize(MAX_DISPLAYS);
  double visible = 0;
  for (auto id : *displays) {
    auto d = ws::display_bounds(id);
    if (!d) continue;
    const double w = std::max(0.0, std::min(b.x + b.width, d->x + d->width) - std::max(b.x, d->x));
    const double h = std::max(0.0, std::min(b.y + b.height, d->y + d->height) - std::max(b.y, d->y));
    visible += w * h;
  }
  const double area = b.width * b.height;
  return area > 0 && visible < PARKED_SHARE * area;
}

bool sole_window(std::int32_t pid, std::uint32_t number) {
  const std::int64_t status_level = ws::window_level(ws::LevelKey::Status);
  auto all = stack();
  if (!all) return false;
  const Stacked* first = nullptr;
  for (const Stacked& s : *all) {
    if (s.pid != pid || s.layer >= status_level) continue;
    if (s.bounds.width < MIN_SIDE || s.bounds.height < MIN_SIDE) continue;
    if (first) return false;
    first = &s;
  }
  return first && first->number == number;
}

// ---- desktop -----------------------------------------------------------------------------------

namespace {

// The name of the application that accessibility says is focused; empty when it cannot tell.
std::string focused_application_name() {
  auto wide = macos::ax::Live::system_wide();
  if (!wide) return {};
  auto focused = wide->copy("AXFocusedApplication");
  if (!focused || !*focused) return {};
  auto element = macos::ax::Element::checked(std::move(**focused));
  if (!element) return {};
  pid_t pid = 0;
  if (platform::ax::get_pid(element->ref(), pid) != platform::ax::SUCCESS || pid <= 0) return {};
  auto app = platform::workspace::application(pid);
  return app ? app->name : std::string();
}

}  // namespace

std::string frontmost() {
  if (auto name = focused_application_name(); !name.empty()) return name;
  if (auto front = platform::workspace::frontmost_application(); front && front->pid > 0) {
    if (auto app = platform::workspace::application(front->pid); app && !app->name.empty()) return app->name;
  }
  if (auto list = window_list()) {
    const std::int32_t self = self_pid();
    for (const Entry* e : entries(*list)) {
      auto pid = integer(*e, key::OWNER_PID);
      if (!pid || *pid == self) continue;
      const json* name = dictionary_value(*e, key::OWNER_NAME);
      if (name && name->is_string() && !name->get_ref<const std::string&>().empty())
        return name->get<std::string>();
    }
  }
  return "unknown";
}

model::Bounds main_display() {
  auto bounds = ws::display_bounds(ws::main_display());
  return bounds ? from_rect(*bounds) : model::Bounds{};
}

std::string bounded_title(std::string_view text) {
  std::string out;
  out.reserve(std::min(text.size(), TITLE_LIMIT));
  while (!text.empty()) {
    const std::size_t n = utf8_length(text);
    const std::size_t written = n == 0 ? 1 : n;
    if (out.size() + written > TITLE_LIMIT) break;
    if (n == 0) {
      out.push_back('?');
    } else {
      out.append(text.substr(0, n));
    }
    text.remove_prefix(written);
  }
  return out;
}

}  // namespace macos::windows
