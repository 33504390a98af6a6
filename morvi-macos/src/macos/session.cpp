#include "macos/session.h"

#include <algorithm>
#include <limits>

#include "platform/window_server.h"

namespace macos::session {
namespace {

using DisplayId = std::uint32_t;

std::optional<nlohmann::json> copy_session_dictionary() { return platform::window_server::session_dictionary(); }

std::vector<DisplayId> first(std::vector<DisplayId> ids) {
  if (ids.size() > MAX_DISPLAYS) ids.resize(MAX_DISPLAYS);
  return ids;
}

bool display_is_asleep(DisplayId id) { return platform::window_server::display_is_asleep(id); }

}  // namespace

std::optional<bool> flag(const nlohmann::json& dictionary, std::string_view key) {
  if (!dictionary.is_object()) return std::nullopt;
  auto it = dictionary.find(key);
  if (it == dictionary.end()) return std::nullopt;
  if (it->is_boolean()) return it->get<bool>();
  if (it->is_number_unsigned()) {
    auto n = it->get<std::uint64_t>();
    if (n > static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max())) return std::nullopt;
    return n != 0;
  }
  if (it->is_number_integer()) return it->get<std::int64_t>() != 0;
  if (it->is_number_float()) {
    // A float reads as an integer only when it is a whole number in range.
    double d = it->get<double>();
    if (d != d || d < -9.2233720368547758e18 || d >= 9.2233720368547758e18) return std::nullopt;
    if (static_cast<double>(static_cast<std::int64_t>(d)) != d) return std::nullopt;
    return static_cast<std::int64_t>(d) != 0;
  }
  return std::nullopt;
}

std::vector<std::uint32_t> online_displays() {
  auto ids = platform::window_server::online_displays();
  if (!ids || ids->empty()) return {platform::window_server::main_display()};
  return first(std::move(*ids));
}

Result<void> attended(const model::Surface* place) {
  auto dictionary = copy_session_dictionary();
  if (!dictionary) return fail(error::Code::NoSession, "The helper has no window server session");
  if (flag(*dictionary, ON_CONSOLE_KEY) == false) {
    return fail(error::Code::SwitchedOut, "The helper's session is not on the console");
  }

  const auto online = online_displays();
  std::vector<DisplayId> chosen;
  std::string_view asleep_text = "Every display is asleep";
  if (place == nullptr) {
    chosen = online;
  } else if (const auto* target = place->target()) {
    const auto& b = target->bounds;
    auto under = platform::window_server::displays_with_rect(platform::Rect{b.x, b.y, b.width, b.height});
    chosen = under && !under->empty() ? first(std::move(*under)) : online_displays();
    asleep_text = "The display this window is on is asleep";
  } else {
    chosen = {platform::window_server::main_display()};
    asleep_text = "The main display is asleep";
  }
  if (std::all_of(chosen.begin(), chosen.end(), display_is_asleep)) {
    return fail(error::Code::DisplayAsleep, std::string(asleep_text));
  }

  if (flag(*dictionary, SCREEN_LOCKED_KEY) != true) return {};
  // A sleeping display keeps the console shielded until every display wakes; otherwise only the
  // person can lift the lock.
  if (std::any_of(online.begin(), online.end(), display_is_asleep)) {
    return fail(error::Code::DisplayAsleep,
                "A display is asleep, and its sleep holds the console shielded until every display wakes");
  }
  return fail(error::Code::Locked, "The console session is locked");
}

}  // namespace macos::session
