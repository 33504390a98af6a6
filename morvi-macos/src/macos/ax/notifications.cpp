#include "macos/ax/notifications.h"

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <deque>
#include <mutex>
#include <set>
#include <utility>
#include <vector>

#include <fmt/format.h>

#include "platform/run_loop.h"

namespace macos::ax {

namespace pax = platform::ax;
namespace clock = platform::clock;

namespace {

// Used for nothing but pumping these notifications, so no other source of the thread runs meanwhile.
constexpr std::string_view MODE = "MorviAXNotificationsMode";

// Filled by the callback; its address is the observer's context value, so it never moves.
struct Inbox {
  std::mutex mutex;
  std::vector<Received> items;
};

}  // namespace

struct Notifications::State {
  pax::ObserverRef observer;
  std::shared_ptr<platform::Source> source;
  platform::RunLoop* run_loop = nullptr;
  std::string mode{MODE};
  std::unique_ptr<Inbox> inbox = std::make_unique<Inbox>();
  std::mutex queue_mutex;
  std::deque<Received> queue;
  mutable std::mutex seen_mutex;
  std::set<std::string, std::less<>> seen_names;
  std::mutex watched_mutex;
  std::vector<Element> watched;

  ~State() {
    if (run_loop && source) run_loop->remove_source(source, mode);
    // The observer goes before the inbox it writes into.
    observer.reset();
    source.reset();
  }

  std::vector<Received> take() {
    std::lock_guard lock(inbox->mutex);
    return std::exchange(inbox->items, {});
  }
};

void received(pax::Observer&, const Ref& element, std::string_view name, void* context) {
  if (!context || !element || name.empty()) return;
  // Never unwinds into the platform: a failure here ends the process.
  try {
    auto checked = Element::checked(element);
    if (!checked) return;
    auto* inbox = static_cast<Inbox*>(context);
    std::lock_guard lock(inbox->mutex);
    inbox->items.push_back({std::string(name), std::move(*checked)});
  } catch (...) {
    std::fputs("morvi-macos: the accessibility notification callback failed\n", stderr);
    std::abort();
  }
}

Notifications::Notifications(std::unique_ptr<State> state) : state_(std::move(state)) {}
Notifications::Notifications(Notifications&&) noexcept = default;
Notifications& Notifications::operator=(Notifications&&) noexcept = default;
Notifications::~Notifications() = default;

Result<Notifications> Notifications::create(pid_t pid) {
  pax::ObserverRef observer;
  if (auto r = ax_result(pax::observer_create(pid, &received, observer), "AXObserverCreate"); !r)
    return std::unexpected(std::move(r.error()));
  if (!observer) return fail(error::Code::AccessibilityFailed, "AXObserverCreate returned null");
  auto source = pax::observer_get_run_loop_source(observer);
  if (!source) return fail(error::Code::AccessibilityFailed, "The AX observer has no run loop source");
  auto state = std::make_unique<State>();
  state->observer = std::move(observer);
  state->run_loop = &platform::RunLoop::current();
  state->run_loop->add_source(source, state->mode);
  state->source = std::move(source);
  return Notifications(std::move(state));
}

Result<void> Notifications::watch(const Element& element, std::string_view name) {
  auto added = ax_result(pax::observer_add_notification(state_->observer, element.ref(), name, state_->inbox.get()),
                         fmt::format("Observing {}", name));
  if (!added) return added;
  std::lock_guard lock(state_->watched_mutex);
  state_->watched.push_back(element);
  return {};
}

std::optional<Received> Notifications::next(clock::Duration limit) {
  auto& s = *state_;
  std::lock_guard lock(s.queue_mutex);
  if (s.queue.empty()) {
    auto taken = s.take();
    if (taken.empty()) {
      const double seconds = std::chrono::duration<double>(std::max(limit, clock::Duration::zero())).count();
      s.run_loop->run_in_mode(s.mode, seconds, true);
      taken = s.take();
    }
    {
      std::lock_guard seen(s.seen_mutex);
      for (const auto& r : taken) s.seen_names.insert(r.name);
    }
    for (auto& r : taken) s.queue.push_back(std::move(r));
  }
  if (s.queue.empty()) return std::nullopt;
  auto first = std::move(s.queue.front());
  s.queue.pop_front();
  return first;
}

bool Notifications::seen(std::string_view name) const {
  std::lock_guard lock(state_->seen_mutex);
  return state_->seen_names.contains(name);
}

Registered watch_all(Notifications& notifications, const Element& element, std::span<const std::string_view> names,
                     clock::Duration limit, const std::function<bool()>& stopped) {
  constexpr clock::Duration PER_MESSAGE = std::chrono::milliseconds(100);
  const auto ms = [](clock::Duration d) { return std::chrono::round<std::chrono::milliseconds>(d).count(); };
  const auto deadline = clock::now() + limit;
  Registered out;
  // Why the names from `asked` on were not asked, for their messages.
  auto skipped = error::Code::Timeout;
  std::string why;
  std::size_t asked = 0;
  for (; asked < names.size(); ++asked) {
    if ((stopped && stopped()) || !ask_stop()) {
      out.cut = true;
      skipped = error::Code::Stopped;
      why = "a stop came while the notifications were registered";
      break;
    }
    const auto left = deadline - clock::now();
    if (left <= clock::Duration::zero()) {
      why = fmt::format("the {} ms for registering the notifications were used up", ms(limit));
      break;
    }
    // At least a millisecond: a time-out of 0 would mean the platform's long default.
    const auto bound = std::clamp(left, clock::Duration(std::chrono::milliseconds(1)), PER_MESSAGE);
    pax::set_messaging_timeout(element.ref(), std::chrono::duration<float>(bound).count());
    auto added = notifications.watch(element, names[asked]);
    if (added) {
      ++out.added;
      continue;
    }
    const bool timed_out = added.error().os_status == pax::CANNOT_COMPLETE;
    out.missed.emplace_back(names[asked], std::move(added.error()));
    if (timed_out) {
      why = fmt::format("observing {} got no answer within {} ms", names[asked], ms(bound));
      ++asked;
      break;
    }
  }
  for (; asked < names.size(); ++asked) {
    out.missed.emplace_back(names[asked],
                            error::Error(skipped, fmt::format("Observing {} was not asked: {}", names[asked], why)));
  }
  return out;
}

Result<std::optional<std::string>> wait_change(pid_t pid, clock::Duration limit) {
  // The limit counts from here, registrations included: on a hung application each of them would
  // otherwise wait out the platform's long default before the wait even began.
  const auto deadline = clock::now() + limit;
  auto notifications = Notifications::create(pid);
  if (!notifications) return std::unexpected(std::move(notifications.error()));
  Ref app = pax::create_application(pid);
  if (!app) return fail(error::Code::AccessibilityFailed, "AX application creation returned null");
  auto element = Element::checked(std::move(app));
  if (!element) return std::unexpected(std::move(element.error()));

  if (watch_all(*notifications, *element, CHANGE_NOTIFICATIONS, deadline - clock::now()).added == 0) {
    clock::sleep_until(deadline);
    return std::optional<std::string>();
  }
  for (;;) {
    const auto left = std::max(deadline - clock::now(), clock::Duration::zero());
    if (auto got = notifications->next(left)) return std::optional<std::string>(std::move(got->name));
    if (left == clock::Duration::zero()) return std::optional<std::string>();
  }
}

}  // namespace macos::ax
