// The completion token of the socket code: an awaited operation yields its error code beside its
// result instead of throwing, so every failure is handled where it happens.
#pragma once

#include <asio/experimental/as_tuple.hpp>
#include <asio/use_awaitable.hpp>

namespace ipc {

inline constexpr auto use_tuple = asio::experimental::as_tuple(asio::use_awaitable);

}  // namespace ipc
