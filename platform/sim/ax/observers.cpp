// Accessibility observers: registrations per element and name, and delivery through a run-loop
// source, so that callbacks run only on the thread (and in the modes) the source was added to.
#include "observers.h"

#include <algorithm>
#include <atomic>
#include <deque>
#include <mutex>
#include <vector>

#include "messages.h"
#include "objects.h"
#include "platform/faults.h"
#include "platform/world.h"
#include "state.h"

namespace platform::sim::ax::observing {
namespace {

using platform::ax::ObserverCallback;
using platform::ax::Status;

// Notifications waiting for their thread beyond this many are dropped, oldest first, so that an
// observer nobody pumps cannot grow without end.
constexpr std::size_t MOST_PENDING = 4096;

struct Registration {
  Token token = 0;
  std::string name;
  void* context = nullptr;
};

struct Pending {
  Ref element;
  std::string name;
  void* context = nullptr;
};

std::atomic<std::int64_t> alive{0};

class ObserverImpl final : public platform::ax::Observer {
 public:
  ObserverImpl(pid_t p, ObserverCallback cb) : pid(p), callback(cb) { alive.fetch_add(1); }
  ~ObserverImpl() override {
    if (source) source->invalidate();
    alive.fetch_sub(1);
  }

  // On the source's thread: hands out everything queued, in order, with nothing locked.
  void drain() {
    std::deque<Pending> taken;
    {
      std::lock_guard lock(mutex);
      taken.swap(pending);
    }
    for (auto& p : taken) callback(*this, p.element, p.name, p.context);
  }

  const pid_t pid;
  const ObserverCallback callback;
  std::shared_ptr<Source> source;
  std::mutex mutex;
  std::vector<Registration> registrations;
  std::deque<Pending> pending;
};

struct Registry {
  std::mutex mutex;
  std::vector<std::weak_ptr<ObserverImpl>> observers;
};

Registry& registry() {
  static auto* r = new Registry;  // never destroyed: changes may post while the process exits
  return *r;
}

std::vector<std::shared_ptr<ObserverImpl>> live() {
  auto& r = registry();
  std::lock_guard lock(r.mutex);
  std::vector<std::shared_ptr<ObserverImpl>> out;
  std::erase_if(r.observers, [&](const auto& weak) {
    auto o = weak.lock();
    if (!o) return true;
    out.push_back(std::move(o));
    return false;
  });
  return out;
}

ObserverImpl* impl_of(const platform::ax::ObserverRef& observer) { return dynamic_cast<ObserverImpl*>(observer.get()); }

bool registered(const ObserverImpl& o, Token token, std::string_view name) {
  return std::any_of(o.registrations.begin(), o.registrations.end(),
                     [&](const Registration& r) { return r.token == token && r.name == name; });
}

}  // namespace
}  // namespace platform::sim::ax::observing

namespace platform::sim::ax::detail {

void deliver(std::span<const Posted> posted) {
  using namespace observing;
  if (posted.empty()) return;
  for (const auto& o : live()) {
    bool queued = false;
    {
      std::lock_guard lock(o->mutex);
      for (const auto& p : posted) {
        if (p.pid != o->pid) continue;
        for (const auto& r : o->registrations) {
          if (r.name != p.name || (r.token != APP && r.token != p.token)) continue;
          if (o->pending.size() >= MOST_PENDING) o->pending.pop_front();
          o->pending.push_back({element(p.pid, p.token), p.name, r.context});
          queued = true;
        }
      }
    }
    if (queued && o->source) o->source->signal();
  }
}

std::set<pid_t> watched_pids() {
  std::set<pid_t> out;
  for (const auto& o : observing::live()) {
    std::lock_guard lock(o->mutex);
    if (!o->registrations.empty()) out.insert(o->pid);
  }
  return out;
}

}  // namespace platform::sim::ax::detail

namespace platform::sim::ax {

void post(pid_t pid, Token token, std::string_view notification) {
  const detail::Posted p{pid, token, std::string(notification)};
  detail::deliver(std::span(&p, 1));
}

std::int64_t live_observers() { return observing::alive.load(); }

}  // namespace platform::sim::ax

namespace platform::ax {

Status observer_create(pid_t pid, ObserverCallback callback, ObserverRef& observer) {
  using namespace sim::ax::observing;
  observer.reset();
  if (auto failed = faults::check("observer_create")) return *failed;
  if (!callback) return ILLEGAL_ARGUMENT;
  if (faults::check("observer_create_null")) return SUCCESS;
  sim::ax::detail::start_notifier();
  auto o = std::make_shared<ObserverImpl>(pid, callback);
  if (!faults::check("observer_run_loop_source")) {
    std::weak_ptr<ObserverImpl> weak = o;
    o->source = make_source([weak] {
      if (auto held = weak.lock()) held->drain();
    });
  }
  {
    auto& r = registry();
    std::lock_guard lock(r.mutex);
    r.observers.push_back(o);
  }
  observer = std::move(o);
  return SUCCESS;
}

Status observer_add_notification(const ObserverRef& observer, const Ref& element, std::string_view notification,
                                 void* context) {
  using namespace sim::ax::observing;
  auto* o = impl_of(observer);
  if (!o) return INVALID_UI_ELEMENT_OBSERVER;
  const auto* e = detail::as_element(element);
  if (!e || e->pid == 0 || e->pid != o->pid || notification.empty()) return ILLEGAL_ARGUMENT;
  if (!is_process_trusted()) return API_DISABLED;
  // A pid without an application still has its element, and refuses every name.
  const bool has_app = world::read([&](const world::World& w) { return ax_tree::app_of(w, o->pid) != nullptr; });
  if (!has_app) return NOTIFICATION_UNSUPPORTED;
  {
    std::lock_guard lock(o->mutex);
    if (registered(*o, e->token, notification)) return NOTIFICATION_ALREADY_REGISTERED;
  }
  const Status s = detail::read_message(
      element, "observer_add_notification", notification, [&](const world::World& w, pid_t pid, std::uint64_t) -> Status {
        const auto* app = ax_tree::app_of(w, pid);
        if (!app) return INVALID_UI_ELEMENT;
        const auto& refused = app->knobs.refused_notifications;
        if (std::find(refused.begin(), refused.end(), "*") != refused.end() ||
            std::find(refused.begin(), refused.end(), notification) != refused.end())
          return NOTIFICATION_UNSUPPORTED;
        return SUCCESS;
      });
  if (s != SUCCESS) return s;
  {
    std::lock_guard lock(o->mutex);
    if (registered(*o, e->token, notification)) return NOTIFICATION_ALREADY_REGISTERED;
    o->registrations.push_back({e->token, std::string(notification), context});
  }
  sim::ax::detail::watch(o->pid);
  return SUCCESS;
}

Status observer_remove_notification(const ObserverRef& observer, const Ref& element, std::string_view notification) {
  using namespace sim::ax::observing;
  auto* o = impl_of(observer);
  if (!o) return INVALID_UI_ELEMENT_OBSERVER;
  const auto* e = detail::as_element(element);
  if (!e || e->pid != o->pid || notification.empty()) return ILLEGAL_ARGUMENT;
  std::lock_guard lock(o->mutex);
  auto it = std::find_if(o->registrations.begin(), o->registrations.end(),
                         [&](const Registration& r) { return r.token == e->token && r.name == notification; });
  if (it == o->registrations.end()) return NOTIFICATION_NOT_REGISTERED;
  o->registrations.erase(it);
  return SUCCESS;
}

std::shared_ptr<Source> observer_get_run_loop_source(const ObserverRef& observer) {
  auto* o = sim::ax::observing::impl_of(observer);
  return o ? o->source : nullptr;
}

}  // namespace platform::ax
