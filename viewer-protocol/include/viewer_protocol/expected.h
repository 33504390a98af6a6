// The codec's result type. It is std::expected wherever the standard library offers it; the
// fallback exists because the fuzzing toolchain (clang 14 over libstdc++ 12) cannot see
// std::expected, and covers only what the codec and its callers use.
#pragma once

#include <version>

#if defined(__cpp_lib_expected)

#include <expected>

namespace morvi_protocol {
template <typename T, typename E>
using Expected = std::expected<T, E>;
using std::unexpected;
}  // namespace morvi_protocol

#else

#include <type_traits>
#include <utility>
#include <variant>

namespace morvi_protocol {

template <typename E>
class unexpected {
 public:
  explicit unexpected(E e) : error_(std::move(e)) {}
  const E& error() const& { return error_; }
  E&& error() && { return std::move(error_); }

 private:
  E error_;
};

template <typename T, typename E>
class Expected {
 public:
  template <typename U = T, std::enable_if_t<std::is_constructible_v<T, U&&>, int> = 0>
  Expected(U&& value) : v_(std::in_place_index<0>, std::forward<U>(value)) {}
  template <typename G>
  Expected(unexpected<G> e) : v_(std::in_place_index<1>, E(std::move(e).error())) {}

  bool has_value() const { return v_.index() == 0; }
  explicit operator bool() const { return has_value(); }
  T& operator*() & { return std::get<0>(v_); }
  const T& operator*() const& { return std::get<0>(v_); }
  T&& operator*() && { return std::get<0>(std::move(v_)); }
  T* operator->() { return &std::get<0>(v_); }
  const T* operator->() const { return &std::get<0>(v_); }
  T& value() & { return std::get<0>(v_); }
  const T& value() const& { return std::get<0>(v_); }
  const E& error() const& { return std::get<1>(v_); }
  E&& error() && { return std::get<1>(std::move(v_)); }

 private:
  std::variant<T, E> v_;
};

}  // namespace morvi_protocol

#endif
