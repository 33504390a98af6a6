// Accessibility notifications of one application, handed to the thread that subscribed, in the
// order they arrived; and the wait for the first change of an application.
//
// Notifications are delivered only while the owner pumps them with `next`, on its own thread,
// through a run-loop mode of this program's own, so no other run-loop work of that thread runs
// meanwhile and no notification arrives on another thread.
#pragma once

#include <sys/types.h>

#include <cstddef>
#include <functional>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "error.h"
#include "macos/ax/ax.h"
#include "platform/clock.h"

namespace macos::ax {

struct Received {
  std::string name;
  Element element;
};

// Owned by the thread that created it; not shared.
class Notifications {
 public:
  // Creates the observer of `pid` and schedules its source on the calling thread's run loop in
  // the private mode. Errors: from ax_result ("AXObserverCreate"); accessibility_failed "AXObserverCreate
  // returned null"; accessibility_failed "The AX observer has no run loop source"; internal "The
  // thread has no run loop".
  static Result<Notifications> create(pid_t pid);

  Notifications(Notifications&&) noexcept;
  Notifications& operator=(Notifications&&) noexcept;
  ~Notifications();

  // Adds one notification of the element (a message to the application); keeps the element.
  // A refusal comes from ax_result ("Observing {name}").
  Result<void> watch(const Element& element, std::string_view name);
  // The next notification received, waiting at most `limit` for one: returns once one source was
  // handled. Only on the creating thread.
  std::optional<Received> next(platform::clock::Duration limit);
  // Whether `next` ever took a notification of that name.
  bool seen(std::string_view name) const;

  struct State;

 private:
  explicit Notifications(std::unique_ptr<State> state);
  std::unique_ptr<State> state_;
};

// The observer's callback: appends (name, element) to the inbox given as context.
void received(platform::ax::Observer& observer, const Ref& element, std::string_view name, void* context);

// How a run of registrations went.
struct Registered {
  std::size_t added = 0;
  bool cut = false;  // a stop came before every name was tried
  // Every name not registered, in order, with why: the application's answer for one it refused or
  // did not answer in time. One never asked says why: timeout "Observing {name} was not asked:
  // observing {earlier} got no answer within {n} ms" or "...: the {n} ms for registering the
  // notifications were used up"; stopped "...: a stop came while the notifications were registered".
  std::vector<std::pair<std::string_view, error::Error>> missed;
};

// Registers `names` on `element` (the application element for names heard from the whole
// application), in order, within `limit` counted from the call. Each registration waits at most
// 100 ms (less when less of the limit is left), set on `element` before the first; the first
// time-out gives up the rest, since an application that did not answer one will not answer the
// next. `stopped`, when given, and the thread's StopScope are asked before each registration and
// end the run when a stop came; a stop during the last registration is the caller's to check. A
// name the application refuses is skipped. Every registration of a notification goes through here:
// one left to the platform's long default would hold its caller for seconds on a hung application.
Registered watch_all(Notifications& notifications, const Element& element, std::span<const std::string_view> names,
                     platform::clock::Duration limit, const std::function<bool()>& stopped = {});

// The 21 notifications a wait for a change subscribes to, in order.
inline constexpr std::string_view CHANGE_NOTIFICATIONS[] = {
    "AXValueChanged",        "AXTitleChanged",         "AXUIElementDestroyed",      "AXCreated",
    "AXLayoutChanged",       "AXLayoutComplete",       "AXLoadComplete",            "AXSelectedChildrenChanged",
    "AXSelectedTextChanged", "AXSelectedRowsChanged",  "AXRowCountChanged",         "AXFocusedUIElementChanged",
    "AXMenuOpened",          "AXMenuClosed",           "AXWindowCreated",           "AXLiveRegionChanged",
    "AXLiveRegionCreated",   "AXElementBusyChanged",   "AXExpandedChanged",         "AXMoved",
    "AXResized",
};

// Waits at most `limit`, counted from the call, for the first of the 21 notifications of the
// application: its name, or none when nothing came. Only creating the observer or the
// application element fails; the names are registered with watch_all, within the same limit.
Result<std::optional<std::string>> wait_change(pid_t pid, platform::clock::Duration limit);

}  // namespace macos::ax
