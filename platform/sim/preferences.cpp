// The person's preferences, read from the simulated desktop's world.
#include "platform/preferences.h"

#include "platform/faults.h"
#include "platform/world.h"

namespace platform::preferences {

Value copy_app_value(std::string_view name) {
  if (faults::check("preferences")) return Missing{};
  return world::read([&](const world::World& w) -> Value {
    auto it = w.preferences.find(name);
    if (it == w.preferences.end()) return Missing{};
    if (it->second.is_number()) return it->second.get<double>();
    if (it->second.is_string()) return it->second.get<std::string>();
    return Missing{};
  });
}

}  // namespace platform::preferences
