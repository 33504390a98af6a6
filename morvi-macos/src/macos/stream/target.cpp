#include "macos/stream/target.h"

#include <limits>

namespace macos::stream::window {

std::string_view name(Size size) {
  switch (size) {
    case Size::Small:
      return "Small";
    case Size::Expanded:
      return "Expanded";
  }
  return "Small";
}

std::string to_string(const WindowTarget& target) { return fmt::format("{}", target); }

namespace {

std::optional<std::uint32_t> window_number(const nlohmann::json& value) {
  // Only integers written without fraction or exponent: the reader holds those as integers,
  // everything else as floating point.
  if (value.is_number_unsigned()) {
    const auto n = value.get<std::uint64_t>();
    if (n >= 1 && n <= std::numeric_limits<std::uint32_t>::max()) return static_cast<std::uint32_t>(n);
    return std::nullopt;
  }
  if (value.is_number_integer()) {  // built in code from a signed type rather than parsed
    const auto n = value.get<std::int64_t>();
    if (n >= 1 && n <= std::numeric_limits<std::uint32_t>::max()) return static_cast<std::uint32_t>(n);
  }
  return std::nullopt;
}

}  // namespace

Result<Target> target(const nlohmann::json& params) {
  auto refuse = [] { return fail(error::Code::BadParams, std::string(BAD_TARGET_PARAMS)); };
  if (!params.is_object()) return refuse();
  if (params.empty()) return Target{};

  const nlohmann::json* window = nullptr;
  const nlohmann::json* size = nullptr;
  for (const auto& [key, value] : params.items()) {
    if (key == "window") {
      window = &value;
    } else if (key == "size") {
      size = &value;
    } else {
      return refuse();
    }
  }
  if (window == nullptr) return refuse();
  const auto id = window_number(*window);
  if (!id) return refuse();

  WindowTarget result{*id, Size::Small};
  if (size != nullptr) {
    if (!size->is_string()) return refuse();
    const auto& text = size->get_ref<const std::string&>();
    if (text == "small") {
      result.size = Size::Small;
    } else if (text == "expanded") {
      result.size = Size::Expanded;
    } else {
      return refuse();
    }
  }
  return Target{result};
}

}  // namespace macos::stream::window

namespace macos::stream {

std::string to_string(const Target& target) {
  if (!target) return "None";
  return fmt::format("Some({})", *target);
}

}  // namespace macos::stream
