// Faults of the simulated desktop: make a named platform call fail, be slow, or never answer.
//
// Every stand-in calls check("<its name>") at its entry, before it touches the world:
//
//   if (auto status = faults::check("window_list")) return std::unexpected(*status);
//
// and a test arms a fault for that name:
//
//   faults::set("window_list", Fault::fail(-1));             // answers with status -1
//   faults::set("window_list", Fault::slow(2s));              // answers after 2 s on platform::clock
//   faults::set("window_list", Fault::never());               // blocks until release() or reset()
//   faults::set("window_list", Fault::fail(-1).times(1));     // only the next call fails
//   faults::set("window_list", Fault::fail(-1).after(2));     // the third call on fails
//   faults::Scoped guard("window_list", Fault::fail(-1));     // cleared when the guard goes
//
// check() returns the status to fail with, or nullopt to go on (after the delay, or once
// released). A call that cannot fail on the platform ignores a fail fault's status and goes
// on; slow and never apply to every call. The name of each call is given in its header.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <utility>

#include "platform/clock.h"

namespace platform::faults {

struct Fault {
  enum class Kind : std::uint8_t { Fail, Slow, Never };
  Kind kind = Kind::Fail;
  int status = -1;
  clock::Duration delay{};
  int remaining = -1;  // calls it still applies to; negative for every call
  int skip = 0;        // calls that go on untouched before it applies

  static Fault fail(int status) { return {Kind::Fail, status, {}, -1, 0}; }
  static Fault slow(clock::Duration delay) { return {Kind::Slow, 0, delay, -1, 0}; }
  static Fault never() { return {Kind::Never, 0, {}, -1, 0}; }
  Fault times(int n) const {
    Fault f = *this;
    f.remaining = n;
    return f;
  }
  Fault after(int n) const {
    Fault f = *this;
    f.skip = n;
    return f;
  }
};

void set(std::string_view call, Fault fault);
void clear(std::string_view call);
// Clears every fault and lets every blocked call go on.
void reset();
// Lets the calls blocked on `call` go on and clears its fault.
void release(std::string_view call);

// At the entry of each stand-in.
std::optional<int> check(std::string_view call);

// Number of calls of `call` that have entered since the last reset (counted with or without a
// fault), and the number now blocked in a never-answering fault.
int hits(std::string_view call);
int blocked(std::string_view call);

// Arms a fault for the life of a scope.
class Scoped {
 public:
  Scoped(std::string call, Fault fault) : call_(std::move(call)) { set(call_, fault); }
  ~Scoped() { release(call_); }
  Scoped(const Scoped&) = delete;
  Scoped& operator=(const Scoped&) = delete;

 private:
  std::string call_;
};

}  // namespace platform::faults
