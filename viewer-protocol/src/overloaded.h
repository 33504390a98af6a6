// A visitor made of several lambdas.
#pragma once

namespace morvi_protocol {

template <class... F>
struct overloaded : F... {
  using F::operator()...;
};
// Spelled out for compilers without aggregate deduction (the fuzzing clang).
template <class... F>
overloaded(F...) -> overloaded<F...>;

}  // namespace morvi_protocol
