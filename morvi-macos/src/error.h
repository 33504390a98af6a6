// The one failure type of the server: a code, a sentence for the agent, and what a
// partly run batch did. Only the socket layer turns it into JSON.
#pragma once

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <expected>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

namespace error {

enum class Code : std::uint8_t {
  BadRequest,
  BadParams,
  UnknownMethod,
  Busy,
  NoSession,
  SwitchedOut,
  Locked,
  DisplayAsleep,
  PermissionDenied,
  StaleTarget,
  StaleEpoch,
  StaleRef,
  AmbiguousTarget,
  BadTarget,
  BadChord,
  NoWindow,
  Unsupported,
  UnsupportedInBackground,
  ForegroundChanged,
  AccessibilityFailed,
  CaptureFailed,
  InjectionFailed,
  Stopped,
  Paused,
  Timeout,
  TooLarge,
  Internal,
};

inline constexpr std::size_t CODE_COUNT = 27;

// CamelCase name, used by the text form ("PermissionDenied").
std::string_view name(Code code);
// snake_case wire name, used in JSON ("permission_denied").
std::string_view wire_name(Code code);
// The JSON form of a code on its own: the string of its wire name.
nlohmann::json to_json(Code code);

enum class Delivered : std::uint8_t { None, Partial };
std::string_view wire_name(Delivered delivered);

// One binary body of a reply: a fixed role name ("screenshot") and its bytes. The bytes never
// change once made, so a body may share them with whoever else holds them (the icon cache) and
// copies of a body, or of the record that carries it, share them too.
class Body {
 public:
  using Bytes = std::shared_ptr<const std::vector<std::uint8_t>>;

  Body() = default;
  // Takes the bytes over, without copying them.
  Body(std::string role_, std::vector<std::uint8_t> bytes)
      : role(std::move(role_)), bytes_(std::make_shared<const std::vector<std::uint8_t>>(std::move(bytes))) {}
  // Shares bytes held elsewhere; none stands for no bytes.
  Body(std::string role_, Bytes shared) : role(std::move(role_)), bytes_(std::move(shared)) {}

  std::string role;

  std::span<const std::uint8_t> bytes() const {
    if (!bytes_) return {};
    return *bytes_;
  }
  const Bytes& shared() const { return bytes_; }

  friend bool operator==(const Body& a, const Body& b) {
    return a.role == b.role && std::ranges::equal(a.bytes(), b.bytes());
  }

 private:
  Bytes bytes_;
};

// What a failed batch did before it failed.
struct Record {
  std::size_t executed = 0;
  std::optional<Delivered> delivered;
  std::vector<std::string> effects;
  std::optional<std::uint64_t> epoch;
  std::optional<nlohmann::json> observation;
  std::optional<nlohmann::json> handled;
  std::vector<Body> bodies;  // never written into JSON; sent as the reply's bodies
  friend bool operator==(const Record&, const Record&) = default;
};

struct Error {
  Code code = Code::Internal;
  std::string context;
  std::optional<std::size_t> index;
  std::optional<std::int32_t> os_status;
  std::unique_ptr<Record> record;

  Error() = default;
  Error(Code c, std::string message) : code(c), context(std::move(message)) {}
  Error(const Error& other);
  Error& operator=(const Error& other);
  Error(Error&&) noexcept = default;
  Error& operator=(Error&&) noexcept = default;

  static Error make(Code c, std::string_view message) { return Error(c, std::string(message)); }

  // The attached record, attaching a default one first when there is none.
  Record& record_on_demand();
};

// "Code: context" on one line.
std::string to_string(const Error& error);
// The members of the error's JSON form, record flattened beside "code" and "context".
nlohmann::json to_json(const Error& error);

}  // namespace error

template <typename T>
using Result = std::expected<T, error::Error>;

// Shorthand for returning a failure: `return fail(error::Code::BadParams, "...")`.
inline std::unexpected<error::Error> fail(error::Code code, std::string message) {
  return std::unexpected(error::Error(code, std::move(message)));
}
inline std::unexpected<error::Error> fail(error::Error error) { return std::unexpected(std::move(error)); }

template <>
struct fmt::formatter<error::Code> : fmt::formatter<std::string_view> {
  auto format(error::Code code, fmt::format_context& ctx) const {
    return fmt::formatter<std::string_view>::format(error::name(code), ctx);
  }
};

template <>
struct fmt::formatter<error::Error> : fmt::formatter<std::string_view> {
  auto format(const error::Error& e, fmt::format_context& ctx) const {
    return fmt::format_to(ctx.out(), "{}: {}", error::name(e.code), e.context);
  }
};
