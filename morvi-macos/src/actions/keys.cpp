#include "actions/keys.h"

#include <fmt/format.h>

namespace actions {

std::optional<Key> named_key(std::string_view name) { return platform::keys::named(name); }

Result<std::vector<Key>> chord(const std::vector<std::string>& names) {
  auto keys = platform::keys::chord(names);
  if (keys) return std::move(*keys);
  using Kind = platform::keys::ChordFault::Kind;
  const auto& fault = keys.error();
  switch (fault.kind) {
    case Kind::Empty: return fail(error::Code::BadChord, "Key chord is empty");
    case Kind::NoEquivalent:
      return fail(error::Code::Unsupported, fmt::format("key {} has no macOS equivalent", fault.name));
    case Kind::Unknown: return fail(error::Code::BadChord, fmt::format("Unknown key name: {}", fault.name));
    case Kind::TwoKeys: break;
  }
  return fail(error::Code::BadChord, "A chord is modifiers plus at most one other key");
}

}  // namespace actions
