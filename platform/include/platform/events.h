// Input events and event taps, in the shape the server uses them: a listen-only tap on the login
// session's event stream, created disabled-or-enabled, switched on and off, delivering its callback
// through a run-loop source on the loop it is added to.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>

#include "platform/run_loop.h"

namespace platform::events {

// What a listen-only tap reports: the kind of input and the event source's user data (the marker
// the server puts on the events it posts itself).
enum class Kind : std::uint8_t { Pointer, Button, Scroll, Key, Other };

struct Event {
  Kind kind = Kind::Other;
  std::int64_t user_data = 0;
};

class Tap {
 public:
  virtual ~Tap() = default;
  // Taps start disabled here; enabling lets events through to the callback.
  virtual void enable(bool on) = 0;
  virtual bool enabled() const = 0;
  // A run-loop source that delivers the tap's callback on the loop it is added to; nullptr when the
  // platform cannot make one.
  virtual std::shared_ptr<Source> source() = 0;
};

// Creates a listen-only tap on the login session's event stream. nullptr when the platform refuses
// it, which happens at least without listen-only event access (platform/permissions.h).
// Fault names (platform/faults.h): "event_tap_create" (a fail fault refuses the tap),
// "event_tap_source" (a fail fault makes source() give nullptr).
std::shared_ptr<Tap> create_listen_only_session_tap(std::function<void(const Event&)> callback);

}  // namespace platform::events

// Controls of the simulated desktop for tests.
namespace platform::sim::events {

// Delivers an event to every enabled tap (through its source, on its loop's thread).
void post(const platform::events::Event& event);

}  // namespace platform::sim::events
