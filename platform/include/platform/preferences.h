// The person's preferences as applications read them (the preferences domain of any application).
// Here the simulated desktop's scene holds them (its member "preferences").
// Fault name (platform/faults.h): "preferences" (any fail fault: the value reads as missing).
#pragma once

#include <string>
#include <string_view>
#include <variant>

namespace platform::preferences {

struct Missing {
  friend bool operator==(const Missing&, const Missing&) = default;
};

// A preference value as it comes back: a number (integers read as doubles, so a fraction, a
// negative, an infinity or NaN come through as stored), a string, or nothing. Other kinds (lists,
// dictionaries, booleans, dates) read as missing here, since nothing reads them.
using Value = std::variant<Missing, double, std::string>;

// CFPreferencesCopyAppValue(name, kCFPreferencesAnyApplication): the value stored under `name` in
// the person's global domain.
Value copy_app_value(std::string_view name);

// The keys of the person's keyboard repeat settings (in ticks of 15 ms).
inline constexpr std::string_view INITIAL_KEY_REPEAT = "InitialKeyRepeat";
inline constexpr std::string_view KEY_REPEAT = "KeyRepeat";

}  // namespace platform::preferences
